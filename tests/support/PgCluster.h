// A throw-away PostgreSQL cluster for one test binary, and the administrator's
// side of the tests: a database of its own for each test, owned by a desk role
// that logs in with a password, and queries to prepare and inspect it.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs the whole binary again inside a cluster that pg_virtualenv creates and
// removes (it sets PGHOST, PGPORT, PGUSER, PGPASSWORD for the administrator;
// it works for root and for other users alike). Call first in main(); returns
// only inside the cluster.
inline void RunInThrowAwayCluster(int argc, char** argv) {
  if (std::getenv("QUARVEL_PG_CLUSTER") != nullptr) return;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<char*> args{const_cast<char*>("pg_virtualenv"), const_cast<char*>("env"),
                          const_cast<char*>("QUARVEL_PG_CLUSTER=1"), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // A test listing (ctest's discovery) needs no server.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--gtest_list_tests") return;
  execvp(args[0], args.data());
  std::perror("pg_virtualenv (postgresql-common) is needed for these tests");
  std::exit(1);
}

using PgRows = std::vector<std::vector<std::string>>;

// A connection as the cluster's administrator (from the environment).
class PgAdmin {
 public:
  explicit PgAdmin(const std::string& dbname = "postgres") {
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {dbname.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) error_ = PQerrorMessage(conn_);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);  // "does not exist, skipping"
  }
  ~PgAdmin() { PQfinish(conn_); }
  PgAdmin(const PgAdmin&) = delete;
  PgAdmin& operator=(const PgAdmin&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Rows of a statement as text, NULL as "NULL"; none and Error() set on failure.
  PgRows Query(const std::string& sql) {
    PgRows rows;
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      error_ = sql + ": " + PQresultErrorMessage(r);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        auto& row = rows.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
      }
    }
    PQclear(r);
    return rows;
  }
  bool Exec(const std::string& sql) {
    error_.clear();
    Query(sql);
    return error_.empty();
  }

 private:
  PGconn* conn_ = nullptr;
  std::string error_;
};

inline std::string PgHost() {
  const char* host = std::getenv("PGHOST");
  return host != nullptr ? host : "localhost";
}
inline std::string PgPort() {
  const char* port = std::getenv("PGPORT");
  return port != nullptr ? port : "5432";
}

// The role every desk logs in with; the password must never reach a log.
inline constexpr const char* kDeskUser = "desk";
inline constexpr const char* kDeskPassword = "Pw-9f3kQ'x z7";

// A new database owned by the desk role (created once per cluster), named
// after the test; gives its name.
inline std::string FreshDatabase(const std::string& name) {
  PgAdmin admin;
  if (!admin.Ok()) return "";
  admin.Exec(std::string("do $$ begin if not exists (select from pg_roles where rolname = '") + kDeskUser +
             "') then create role " + kDeskUser + " login password 'Pw-9f3kQ''x z7'; end if; end $$");
  admin.Exec("drop database if exists " + name + " with (force)");
  if (!admin.Exec("create database " + name + " owner " + kDeskUser)) return "";
  return name;
}

// The desk's connection string in key=value form, password quoted as libpq wants it.
inline std::string DeskConninfo(const std::string& dbname, const std::string& port = PgPort()) {
  return "host=" + PgHost() + " port=" + port + " dbname=" + dbname + " user=" + kDeskUser +
         " password='Pw-9f3kQ\\'x z7'";
}

// Ends every session of the desk role, as a server restart or an administrator
// does, and waits until they are gone.
inline bool TerminateDeskSessions() {
  PgAdmin admin;
  const std::string who = std::string("from pg_stat_activity where usename = '") + kDeskUser + "'";
  admin.Exec("select pg_terminate_backend(pid) " + who);
  for (int i = 0; i < 1000; ++i) {
    if (admin.Query("select count(*) " + who) == PgRows{{"0"}}) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
