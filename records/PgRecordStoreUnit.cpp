#include "PgRecordStoreUnit.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "GlobalUnit.h"
#include "PgConnectionStringUnit.h"
#include "PgLibraryUnit.h"
#include "RecordTextUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Unquoted names, so that PostgreSQL folds them as it folds the staff's own
// queries: "select RoomNo from T_Room" reads the same here as in Client.db.
constexpr const char* kSchema = R"(begin;
create table T_Room (
  RoomNo text,
  LastCheckInTime timestamp
);
create index T_Room_RoomNo on T_Room (RoomNo);
create table T_IssueCardRecord (
  RegisterId text,
  CardNo text,
  RoomNo text,
  CardType integer,
  LastCheckInTime timestamp,
  CheckInTime timestamp,
  CheckOutTime timestamp,
  IsCopy boolean,
  GuestName text,
  OpratingTime timestamp
);
comment on column T_Room.RoomNo is 'building code, floor code and room number run together';
comment on column T_Room.LastCheckInTime is 'check-in on the first card of the stay, local time';
comment on column T_IssueCardRecord.CardNo is '0 when the card was not written';
comment on column T_IssueCardRecord.LastCheckInTime is 'check-in written on the card, local time';
commit;)";

// Made with the two tables, and in a store made before serials were kept on
// connecting; the other two tables stay exactly as they are.
constexpr const char* kCardKeyTable = R"(create table if not exists T_CardKey (
  Serial text,
  RoomNo text,
  RegisterId text,
  GuestName text,
  CheckInTime timestamp,
  CheckOutTime timestamp,
  IsCopy boolean,
  Confirmed boolean,
  OpratingTime timestamp
);
create index if not exists T_CardKey_Serial on T_CardKey (Serial);
create index if not exists T_CardKey_RoomNo on T_CardKey (RoomNo);
comment on column T_CardKey.Serial is 'the card''s six-digit serial number';
comment on column T_CardKey.Confirmed is 'false when the encoder''s answer was lost: the card may hold this key')";
// Another desk's user may own it: only its absence is mended on connecting.
constexpr const char* kHasCardKeyTable = "select to_regclass('t_cardkey') is not null";

constexpr const char* kStamp = "'YYYY-MM-DD HH24:MI:SS.MS'";

// The lock space of the room locks (the first key of pg_advisory_xact_lock),
// so that they meet no other program's advisory locks on the same server.
constexpr const char* kRoomLockSpace = "71430";

// A transaction-scoped lock on the room's key: held only until the commit or
// rollback, and only against desks changing the same room; a writer elsewhere
// in T_Room (a staff's open edit) holds no card.
constexpr const char* kLockRoom = "select pg_advisory_xact_lock($1::integer, hashtext($2))";


struct TResultDeleter {
  void operator()(PGresult* r) const { Pq().PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

// A server that ended the session (restart, pg_terminate_backend) or a
// connection that broke sends these before it goes.
bool ConnectionGone(const PGresult* result) {
  const char* state = Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state != nullptr && (std::string_view(state).starts_with("08") || std::string_view(state).starts_with("57P"));
}


std::string Seconds(std::chrono::milliseconds span) {
  const auto tenths = span.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

// One connection attempt, run to libpq's own end on a thread of its own; the
// store takes its result when it is done, or leaves it behind.
struct TPgDial {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  pg_conn* conn = nullptr;
  std::string error;

  static std::shared_ptr<TPgDial> Start(std::vector<std::pair<std::string, std::string>> params) {
    auto dial = std::make_shared<TPgDial>();
    std::thread([dial, params = std::move(params)] {
      std::vector<const char*> keys, values;
      for (const auto& [key, value] : params) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
      }
      keys.push_back(nullptr);
      values.push_back(nullptr);
      pg_conn* made = Pq().PQconnectdbParams(keys.data(), values.data(), 1);
      std::string reason;
      if (made == nullptr) {
        reason = "out of memory";
      } else if (Pq().PQstatus(made) != CONNECTION_OK) {
        reason = Pq().PQerrorMessage(made);
        Pq().PQfinish(made);
        made = nullptr;
      }
      std::lock_guard lock(dial->mutex);
      if (dial->abandoned) {
        if (made != nullptr) Pq().PQfinish(made);
        return;
      }
      dial->conn = made;
      dial->error = std::move(reason);
      dial->done = true;
      dial->finished.notify_all();
    }).detach();
    return dial;
  }
  // True when done within `wait`.
  bool Wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return finished.wait_for(lock, wait, [this] { return done; });
  }
  void Abandon() {
    std::lock_guard lock(mutex);
    abandoned = true;
    if (conn != nullptr) Pq().PQfinish(conn);
    conn = nullptr;
  }
};

// ---- TPgRecordStore ----

TPgRecordStore::TPgRecordStore(std::string conninfo, TPgLimits limits)
    : conninfo_(std::move(conninfo)), limits_(limits) {}

TPgRecordStore::~TPgRecordStore() {
  Disconnect();
  // An attempt still under way ends on its own and closes what it opened.
  if (dial_) dial_->Abandon();
}


void TPgRecordStore::Disconnect() {
  if (conn_ != nullptr) Pq().PQfinish(conn_);
  conn_ = nullptr;
  // Closing tells a server that still hears us to roll back; one that no longer
  // does keeps the transaction open.
  if (transaction_) abandoned_ = std::move(transaction_);
  transaction_.reset();
}

std::chrono::milliseconds TPgRecordStore::ConnectBound() const {
  // libpq's own connect_timeout normally ends first, with its reason; ours
  // also ends a name that takes long to resolve.
  std::chrono::milliseconds bound = limits_.Connect;
  if (auto own = conninfo_.Value("connect_timeout"); own && std::atoi(own->c_str()) > 0)
    bound = std::chrono::seconds(std::max(2, std::atoi(own->c_str())));
  return bound + 1s;
}

void TPgRecordStore::Away(std::string& error, bool say) {
  backoff_ = backoff_.count() == 0 ? limits_.Backoff : std::min(backoff_ * 2, limits_.BackoffMost);
  awayUntil_ = Clock::now() + backoff_;
  if (say)
    error += " (no connection is tried for " + Seconds(backoff_) + "; until then every operation fails at once)";
}

bool TPgRecordStore::Connect(bool checkTables, std::string& error, bool& quiet) {
  Disconnect();
  quiet = false;
  if (!conninfo_.Unreadable().empty()) {
    // Nothing to try again: said once per back-off all the same.
    if (Clock::now() < awayUntil_) {
      quiet = true;
      return false;
    }
    error = conninfo_.Unreadable();
    Away(error, checkTables);
    return false;
  }
  if (!dial_) {
    if (Clock::now() < awayUntil_) {
      quiet = true;
      error = "the server is taken as away";
      return false;
    }
    const std::string timeout = std::to_string(limits_.Connect.count());
    // Entries before the expanded string yield to it, entries after it win: the
    // string may set a longer connect_timeout, but not an endless one, and its
    // own keep-alive settings.
    std::vector<std::pair<std::string, std::string>> params{{"fallback_application_name", "quarvel"},
                                                            {"keepalives", "1"},
                                                            {"keepalives_idle", "30"},
                                                            {"keepalives_interval", "10"},
                                                            {"keepalives_count", "3"},
                                                            {"tcp_user_timeout", "30000"}};
    const auto own = conninfo_.Value("connect_timeout");
    if (own && std::atoi(own->c_str()) > 0) {
      params.emplace_back("connect_timeout", timeout);
      params.emplace_back("dbname", conninfo_.Text());
    } else {
      params.emplace_back("dbname", conninfo_.Text());
      params.emplace_back("connect_timeout", timeout);
    }
    dial_ = TPgDial::Start(std::move(params));
    dialReported_ = false;
    // After a failure the attempt runs behind the operations, which go on at once.
    if (!dial_->Wait(backoff_.count() == 0 ? ConnectBound() : 0ms)) {
      if (backoff_.count() != 0) {
        quiet = true;
        error = "connecting in the background";
        return false;
      }
      error = "no connection within " + Seconds(ConnectBound());
      dialReported_ = true;
      Away(error, checkTables);
      return false;
    }
  } else if (!dial_->Wait(0ms)) {
    quiet = true;
    error = "connecting in the background";
    return false;
  }
  const std::shared_ptr<TPgDial> dial = std::move(dial_);
  {
    std::lock_guard lock(dial->mutex);
    conn_ = dial->conn;
    dial->conn = nullptr;
    error = dial->error;
  }
  if (conn_ == nullptr) {
    if (dialReported_) {
      quiet = true;
      return false;
    }
    Away(error, checkTables);
    return false;
  }
  if (!Prepare(checkTables, error)) {
    Disconnect();
    Away(error, checkTables);
    return false;
  }
  backoff_ = 0ms;
  awayUntil_ = {};
  return true;
}

bool TPgRecordStore::Prepare(bool checkTables, std::string& error) {
  // Notices are not for stderr; a server's farewell to an idle session comes as one.
  farewell_ = false;
  farewellText_.clear();
  Pq().PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* notice) {
        const char* severity = Pq().PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
          auto* store = static_cast<TPgRecordStore*>(self);
          store->farewell_ = true;
          store->farewellText_ = Pq().PQresultErrorMessage(notice);
        }
      },
      this);
  // The operation's wait starts once connected: connecting has its own bound.
  deadline_ = Clock::now() + limits_.Answer;
  // UTF-8 as every text inside the program; ISO dates whatever the server's
  // DateStyle; the server's own bounds on every statement, every lock wait and
  // every transaction left idle by this session.
  const std::string settings =
      "set client_encoding to 'UTF8'; set datestyle to 'ISO, YMD'; set statement_timeout to " +
      std::to_string(limits_.Statement.count()) + "; set lock_timeout to " + std::to_string(limits_.Lock.count()) +
      "; set idle_in_transaction_session_timeout to " + std::to_string(limits_.IdleInTransaction.count());
  if (!Exec(settings.c_str(), {}, error)) return false;
  if (abandoned_) {
    // The session this store gave up inside a transaction is ended, so that the
    // room it locked is free now rather than after its idle timeout; only while
    // it is still in that transaction: by now its pid may be another session's.
    const TServerTransaction left = *abandoned_;
    abandoned_.reset();
    if (!Exec("select pg_terminate_backend(pid) from pg_stat_activity where pid = $1::integer and "
              "xact_start = $2::timestamptz",
              {left.pid, left.start}, error)) {
      if (conn_ == nullptr) {
        abandoned_ = left;
        return false;
      }
      // Not allowed, say: the room's lock then waits for the idle timeout, as before.
      error.clear();
    }
  }
  std::vector<std::optional<std::string>> found;
  if (checkTables &&
      !Exec("select to_regclass('t_room') is not null and to_regclass('t_issuecardrecord') is not null", {}, error,
            &found))
    return false;
  if (checkTables && (found.empty() || found[0] != "t")) {
    error = "the tables T_Room and T_IssueCardRecord are not there (quarvel --init-db creates them)";
    return false;
  }
  if (checkTables && !cardKeyTableMade_) {
    std::string failed;
    std::vector<std::optional<std::string>> has;
    if (Exec(kHasCardKeyTable, {}, failed, &has) && ((!has.empty() && has[0] == "t") || Exec(kCardKeyTable, {}, failed))) {
      cardKeyTableMade_ = true;
    } else {
      if (conn_ == nullptr) {
        error = failed;
        return false;
      }
      // The two tables still serve; keys are not kept until it can be made.
      LogRecordStoreError("Open", conninfo_.Scrub("T_CardKey: " + failed));
      cardKeyTableMade_ = true;  // said once
    }
  }
  return true;
}

bool TPgRecordStore::Exec(const char* sql, const std::vector<std::string>& params, std::string& error,
                          std::vector<std::optional<std::string>>* rows, long* changed) {
  if (conn_ == nullptr) {
    error = "no connection";
    return false;
  }
  int sent = 0;
  if (params.empty()) {
    sent = Pq().PQsendQuery(conn_, sql);
  } else {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    sent = Pq().PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  }
  const auto lose = [&](std::string reason) {
    error = std::move(reason);
    lost_ = true;
    Disconnect();
    return false;
  };
  if (sent == 0) return lose(Pq().PQerrorMessage(conn_));

  TResult failed, last;
  while (true) {
    while (Pq().PQisBusy(conn_) != 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        // No error comes back over a cut network or a path that went silent:
        // the connection is lost (the server rolls back what it had).
        return lose("no answer from the server within " + std::to_string(limits_.Answer.count()) + " ms");
      }
      pollfd pfd{Pq().PQsocket(conn_), POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return lose(std::string("poll: ") + std::strerror(errno));
      if (ready > 0 && Pq().PQconsumeInput(conn_) == 0) return lose(Pq().PQerrorMessage(conn_));
    }
    PGresult* result = Pq().PQgetResult(conn_);
    if (result == nullptr) break;
    const ExecStatusType status = Pq().PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      last.reset(result);
    } else if (!failed) {
      failed.reset(result);
    } else {
      Pq().PQclear(result);
    }
  }
  if (failed) {
    error = Pq().PQresultErrorMessage(failed.get());
    if (ConnectionGone(failed.get()) || Pq().PQstatus(conn_) == CONNECTION_BAD) {
      lost_ = true;
      Disconnect();
    }
    return false;
  }
  if (Pq().PQstatus(conn_) == CONNECTION_BAD) return lose(Pq().PQerrorMessage(conn_));
  if (last && rows != nullptr) {
    rows->clear();
    for (int row = 0; row < Pq().PQntuples(last.get()); ++row)
      rows->push_back(Pq().PQgetisnull(last.get(), row, 0) ? std::nullopt
                                                      : std::optional<std::string>(Pq().PQgetvalue(last.get(), row, 0)));
  }
  if (last && changed != nullptr) *changed = std::atol(Pq().PQcmdTuples(last.get()));
  return true;
}

bool TPgRecordStore::EndedByServer() {
  // A server that ends an idle session (restart, pg_terminate_backend) says so
  // and closes the socket: both wait to be read before anything is sent.
  for (int round = 0; round < 4; ++round) {
    pollfd pfd{Pq().PQsocket(conn_), POLLIN, 0};
    if (pfd.fd < 0) return true;
    if (poll(&pfd, 1, 0) <= 0) return false;
    if (Pq().PQconsumeInput(conn_) == 0) return true;
    Pq().PQisBusy(conn_);  // reads what came, so that it is not taken for the next statement's answer
    // The farewell ("terminating connection due to administrator command") may
    // come a moment before the socket closes.
    if (Pq().PQstatus(conn_) == CONNECTION_BAD || farewell_) return true;
  }
  return false;
}

std::string TPgRecordStore::EndReason() const {
  // The server's farewell first: the connection's error text may still be an
  // earlier statement's.
  std::string reason = farewellText_;
  if (OneLine(reason).empty() && conn_ != nullptr) reason = Pq().PQerrorMessage(conn_);
  if (OneLine(reason).empty()) reason = "the server closed the connection";
  return reason;
}

bool TPgRecordStore::Begin(std::string& error) {
  std::vector<std::optional<std::string>> rows;
  // now() is the transaction's start as pg_stat_activity shows it (xact_start).
  if (!Exec("begin; select pg_backend_pid() || ' ' || now()", {}, error, &rows)) return false;
  if (!rows.empty() && rows[0]) {
    const size_t space = rows[0]->find(' ');
    if (space != std::string::npos)
      transaction_ = TServerTransaction{rows[0]->substr(0, space), rows[0]->substr(space + 1)};
  }
  return true;
}

bool TPgRecordStore::BeginRoomChange(const std::string& RoomNo, std::string& error) {
  return Begin(error) && Exec(kLockRoom, {kRoomLockSpace, RoomNo}, error);
}

bool TPgRecordStore::Commit(std::string& error) {
  commitSent_ = true;
  if (!Exec("commit", {}, error)) return false;
  transaction_.reset();
  return true;
}

bool TPgRecordStore::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime, std::string& error) {
  return Exec("insert into T_Room(RoomNo, LastCheckInTime) values($1, $2)", {RoomNo, FormatRecordDateTime(LastCheckInTime)},
              error);
}

void TPgRecordStore::EndFailedTransaction() {
  if (conn_ == nullptr) return;
  if (Pq().PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    std::string ignored;
    if (Clock::now() >= deadline_ || !Exec("rollback", {}, ignored)) {
      Disconnect();
      return;
    }
  }
  transaction_.reset();
}

template <class Body>
void TPgRecordStore::Run(const char* operation, Body&& body) {
  try {
    std::lock_guard lock(mutex_);
    std::string error;
    // A session the server ended while idle is found before anything is sent,
    // and made anew. One that breaks under the operation's statements makes it
    // run once more on a new connection, unless its commit was already sent
    // (it may have landed).
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (conn_ != nullptr && EndedByServer()) {
        LogRecordStoreError(operation, conninfo_.Scrub("连接已断开, 重新连接: " + EndReason()));
        Disconnect();
      }
      const bool fresh = conn_ == nullptr;
      deadline_ = Clock::now() + limits_.Answer;
      commitSent_ = false;
      lost_ = false;
      bool quiet = false;
      if (fresh && !Connect(true, error, quiet)) {
        if (quiet) return;  // away: said once for the whole back-off
        break;
      }
      if (body(error)) return;
      EndFailedTransaction();
      if (fresh || !lost_ || commitSent_) break;
      LogRecordStoreError(operation, conninfo_.Scrub("连接已断开, 重新连接: " + error));
    }
    LogRecordStoreError(operation, conninfo_.Scrub(error));
  } catch (const std::exception& e) {
    LogRecordStoreError(operation, conninfo_.Scrub(e.what()));
  } catch (...) {
    LogRecordStoreError(operation, "unknown error");
  }
}

bool TPgRecordStore::Open() {
  try {
    std::lock_guard lock(mutex_);
    if (conn_ != nullptr) return true;
    deadline_ = Clock::now() + limits_.Answer;
    std::string error;
    bool quiet = false;
    if (Connect(true, error, quiet)) return true;
    if (!quiet) LogRecordStoreError("Open", conninfo_.Masked() + ": " + conninfo_.Scrub(error));
  } catch (const std::exception& e) {
    LogRecordStoreError("Open", conninfo_.Scrub(e.what()));
  }
  return false;
}

bool TPgRecordStore::Connected() {
  std::lock_guard lock(mutex_);
  return conn_ != nullptr;
}

TDateTime TPgRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
  TDateTime result = 0;
  Run("GetLastCheckInTime", [&](std::string& error) {
    std::vector<std::optional<std::string>> rows;
    // In physical order "the first row" of a room with several is, as a rule, the one added first.
    if (!Exec("select LastCheckInTime from T_Room where RoomNo=$1 order by ctid limit 1", {RoomNo}, error, &rows))
      return false;
    if (rows.empty() || !rows[0]) return true;
    if (!ParseRecordDateTime(*rows[0], result)) {
      result = 0;
      error = "LastCheckInTime of room " + RoomNo + " is not a date-time: " + *rows[0];
      return false;
    }
    return true;
  });
  return result;
}

void TPgRecordStore::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
  Run("UpdateLastCheckInTime", [&](std::string& error) {
    long changed = 0;
    if (!BeginRoomChange(RoomNo, error) ||
        !Exec("update T_Room set LastCheckInTime=$1 where RoomNo=$2", {FormatRecordDateTime(LastCheckInTime), RoomNo},
              error, nullptr, &changed))
      return false;
    const bool add = changed == 0;
    if ((add && !InsertRoom(RoomNo, LastCheckInTime, error)) || !Commit(error)) return false;
    if (add) WriteLine("新建房间" + RoomNo);
    return true;
  });
}

void TPgRecordStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
  Run("AddRoom", [&](std::string& error) {
    if (!BeginRoomChange(RoomNo, error) || !InsertRoom(RoomNo, LastCheckInTime, error) || !Commit(error)) return false;
    WriteLine("新建房间" + RoomNo);
    return true;
  });
}

TDateTime TPgRecordStore::LastCheckInTimeOrAddRoom(const std::string& RoomNo, TDateTime fallback) {
  TDateTime result = fallback;
  Run("LastCheckInTimeOrAddRoom", [&](std::string& error) {
    result = fallback;
    std::vector<std::optional<std::string>> rows;
    if (!BeginRoomChange(RoomNo, error) ||
        !Exec("select LastCheckInTime from T_Room where RoomNo=$1 order by ctid limit 1", {RoomNo}, error, &rows))
      return false;
    TDateTime last = 0;
    if (!rows.empty() && rows[0] && !ParseRecordDateTime(*rows[0], last)) {
      error = "LastCheckInTime of room " + RoomNo + " is not a date-time: " + *rows[0];
      return false;
    }
    if (last != 0) {
      result = last;
      return Commit(error);
    }
    if (!InsertRoom(RoomNo, fallback, error) || !Commit(error)) return false;
    WriteLine("新建房间" + RoomNo);
    return true;
  });
  return result;
}

void TPgRecordStore::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                        const std::string& RoomNo, int CardType, TDateTime LastCheckInTime,
                                        TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                        const std::string& GuestName, TDateTime OpratingTime) {
  Run("AddIssueCardRecord", [&](std::string& error) {
    // In a transaction of its own, so that a connection lost before the commit
    // is known to have written nothing and the insert can be sent again.
    return Begin(error) &&
           Exec("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                "CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                " values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                {RegisterId, CardNo, RoomNo, std::to_string(CardType), FormatRecordDateTime(LastCheckInTime),
                 FormatRecordDateTime(CheckInTime), FormatRecordDateTime(CheckOutTime), IsCopy ? "true" : "false",
                 GuestName, FormatRecordDateTime(OpratingTime)},
                error) &&
           Commit(error);
  });
}

bool TPgRecordStore::FindLatestIssue(const std::string& CardNo, TIssueCardRow& found) {
  bool result = false;
  Run("FindLatestIssue", [&](std::string& error) {
    // The row's four values as four rows of one column, in order.
    std::vector<std::optional<std::string>> rows;
    if (!Exec("select v from (select RegisterId, RoomNo, GuestName, "
              "to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS') as c from T_IssueCardRecord where CardNo=$1 "
              "order by OpratingTime desc, ctid desc limit 1) t, "
              "unnest(array[t.RegisterId, t.RoomNo, t.GuestName, t.c]) with ordinality as u(v, n) order by n",
              {CardNo}, error, &rows))
      return false;
    if (rows.size() != 4) return true;
    found.RegisterId = rows[0].value_or("");
    found.RoomNo = rows[1].value_or("");
    found.GuestName = rows[2].value_or("");
    if (!rows[3] || !ParseRecordDateTime(*rows[3], found.CheckOutTime)) found.CheckOutTime = 0;
    result = true;
    return true;
  });
  return result;
}

bool TPgRecordStore::FindIssues(const std::string& CardNo, std::vector<TIssueCardRow>& found) {
  bool result = false;
  Run("FindIssues", [&](std::string& error) {
    found.clear();
    // Each row's four values as four rows of one column, rows in order.
    std::vector<std::optional<std::string>> values;
    if (!Exec("select v from (select row_number() over (order by OpratingTime desc nulls last, ctid desc) as r, "
              "RegisterId, RoomNo, GuestName, to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS') as c "
              "from T_IssueCardRecord where CardNo=$1) t, "
              "unnest(array[t.RegisterId, t.RoomNo, t.GuestName, t.c]) with ordinality as u(v, n) order by t.r, n",
              {CardNo}, error, &values))
      return false;
    for (size_t i = 0; i + 4 <= values.size(); i += 4) {
      TIssueCardRow row;
      row.RegisterId = values[i].value_or("");
      row.RoomNo = values[i + 1].value_or("");
      row.GuestName = values[i + 2].value_or("");
      if (!values[i + 3] || !ParseRecordDateTime(*values[i + 3], row.CheckOutTime)) row.CheckOutTime = 0;
      found.push_back(std::move(row));
    }
    result = true;
    return true;
  });
  return result;
}

bool TPgRecordStore::SearchIssueRecords(const TIssueSearch& search, TIssueSearchResult& result) {
  bool done = false;
  result = {};
  Run("SearchIssueRecords", [&](std::string& error) {
    const std::string where =
        " from T_IssueCardRecord where coalesce(RoomNo,'') like $1 and coalesce(GuestName,'') ilike $2 and "
        "coalesce(RegisterId,'') like $3 and OpratingTime >= $4::timestamp and OpratingTime < $5::timestamp";
    const std::vector<std::string> params = {ContainsPattern(search.Room), ContainsPattern(search.GuestName),
                                             ContainsPattern(search.RegisterId),
                                             search.From.empty() ? "-infinity" : search.From,
                                             search.To.empty() ? "infinity" : search.To};
    std::vector<std::optional<std::string>> values;
    if (!Exec(("select count(*)" + where).c_str(), params, error, &values)) return false;
    result.Total = !values.empty() && values[0] ? std::stoull(*values[0]) : 0;
    // Several values of a row as rows of one column, in order.
    values.clear();
    if (!Exec(("select v from (select to_char(date_trunc('hour', OpratingTime), 'YYYY-MM-DD HH24') as h, "
               "count(*)::text as c" + where + " group by h) t, unnest(array[t.h, t.c]) with ordinality as u(v, n) "
               "order by t.h, n").c_str(),
              params, error, &values))
      return false;
    for (std::size_t i = 0; i + 2 <= values.size(); i += 2)
      result.Hours.emplace_back(values[i].value_or(""), std::stoull(values[i + 1].value_or("0")));
    values.clear();
    std::vector<std::string> pageParams = params;
    pageParams.push_back(std::to_string(search.Limit));
    pageParams.push_back(std::to_string(search.Offset));
    const char* stamp = "'YYYY-MM-DD HH24:MI:SS.MS'";
    if (!Exec(("select v from (select row_number() over (order by OpratingTime desc, ctid desc) as r, RegisterId, "
               "CardNo, RoomNo, CardType::text as t, to_char(CheckInTime, " + std::string(stamp) +
               ") as i, to_char(CheckOutTime, " + stamp + ") as o, case when IsCopy then '1' else '0' end as k, "
               "GuestName, to_char(OpratingTime, " + stamp + ") as w" + where +
               " order by OpratingTime desc, ctid desc limit $6::bigint offset $7::bigint) t, "
               "unnest(array[t.RegisterId, t.CardNo, t.RoomNo, t.t, t.i, t.o, t.k, t.GuestName, t.w]) "
               "with ordinality as u(v, n) order by t.r, n").c_str(),
              pageParams, error, &values))
      return false;
    for (std::size_t i = 0; i + 9 <= values.size(); i += 9) {
      TIssueRecordRow r;
      r.RegisterId = values[i].value_or("");
      r.CardNo = values[i + 1].value_or("");
      r.RoomNo = values[i + 2].value_or("");
      r.CardType = values[i + 3] ? std::atoi(values[i + 3]->c_str()) : 0;
      r.CheckInTime = values[i + 4].value_or("");
      r.CheckOutTime = values[i + 5].value_or("");
      r.IsCopy = values[i + 6].value_or("0") == "1";
      r.GuestName = values[i + 7].value_or("");
      r.OpratingTime = values[i + 8].value_or("");
      result.Rows.push_back(std::move(r));
    }
    done = true;
    return true;
  });
  return done;
}

void TPgRecordStore::AddCardKey(const TCardKeyRow& key) {
  Run("AddCardKey", [&](std::string& error) {
    return Begin(error) &&
           Exec("insert into T_CardKey(Serial, RoomNo, RegisterId, GuestName, CheckInTime, CheckOutTime, IsCopy, "
                "Confirmed, OpratingTime) values($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                {key.Serial, key.RoomNo, key.RegisterId, key.GuestName, FormatRecordDateTime(key.CheckInTime),
                 FormatRecordDateTime(key.CheckOutTime), key.IsCopy ? "true" : "false",
                 key.Confirmed ? "true" : "false", FormatRecordDateTime(key.OpratingTime)},
                error) &&
           Commit(error);
  });
}

namespace {

// T_CardKey's columns of each row as rows of one column, nine a row.
std::string CardKeyValues(const std::string& where) {
  return "select v from (select row_number() over (order by OpratingTime desc nulls last, ctid desc) as r, Serial, "
         "RoomNo, RegisterId, GuestName, to_char(CheckInTime, " + std::string(kStamp) + ") as i, to_char(CheckOutTime, " +
         kStamp + ") as o, case when IsCopy then '1' else '0' end as k, case when Confirmed then '1' else '0' end as c, "
         "to_char(OpratingTime, " + kStamp + ") as w from T_CardKey where " + where +
         ") t, unnest(array[t.Serial, t.RoomNo, t.RegisterId, t.GuestName, t.i, t.o, t.k, t.c, t.w]) "
         "with ordinality as u(v, n) order by t.r, n";
}

std::vector<TCardKeyRow> CardKeysOf(const std::vector<std::optional<std::string>>& v) {
  std::vector<TCardKeyRow> keys;
  for (std::size_t i = 0; i + 9 <= v.size(); i += 9) {
    TCardKeyRow key;
    key.Serial = v[i].value_or("");
    key.RoomNo = v[i + 1].value_or("");
    key.RegisterId = v[i + 2].value_or("");
    key.GuestName = v[i + 3].value_or("");
    if (!v[i + 4] || !ParseRecordDateTime(*v[i + 4], key.CheckInTime)) key.CheckInTime = 0;
    if (!v[i + 5] || !ParseRecordDateTime(*v[i + 5], key.CheckOutTime)) key.CheckOutTime = 0;
    key.IsCopy = v[i + 6].value_or("0") == "1";
    key.Confirmed = v[i + 7].value_or("0") == "1";
    if (!v[i + 8] || !ParseRecordDateTime(*v[i + 8], key.OpratingTime)) key.OpratingTime = 0;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

bool TPgRecordStore::FindCardKeys(const std::string& Serial, std::vector<TCardKeyRow>& keys) {
  bool result = false;
  Run("FindCardKeys", [&](std::string& error) {
    std::vector<std::optional<std::string>> v;
    if (!Exec(CardKeyValues("Serial=$1 order by OpratingTime desc nulls last, ctid desc limit 64").c_str(), {Serial},
              error, &v))
      return false;
    keys = CardKeysOf(v);
    result = true;
    return true;
  });
  return result;
}

bool TPgRecordStore::RoomKeys(const std::string& RoomNo, TDateTime now, std::vector<TCardKeyRow>& keys) {
  bool result = false;
  Run("RoomKeys", [&](std::string& error) {
    std::vector<std::optional<std::string>> v;
    if (!Exec(CardKeyValues("RoomNo=$1 and CheckOutTime > $2::timestamp").c_str(), {RoomNo, FormatRecordDateTime(now)},
              error, &v))
      return false;
    keys = CardKeysOf(v);
    // Made first, first.
    std::reverse(keys.begin(), keys.end());
    result = true;
    return true;
  });
  return result;
}

// ---- --init-db ----

int TPgRecordStore::CreateTables(std::string& message) {
  try {
    std::lock_guard lock(mutex_);
    std::string error;
    std::vector<std::optional<std::string>> found;
    bool quiet = false;
    if (!Connect(false, error, quiet) ||
        !Exec("select coalesce(to_regclass('t_room')::text, to_regclass('t_issuecardrecord')::text)", {}, error,
              &found)) {
      message = "cannot create the tables at " + conninfo_.Masked() + ": " + conninfo_.Scrub(error);
      return 2;
    }
    if (!found.empty() && found[0]) {
      message = "the table " + *found[0] + " already exists at " + conninfo_.Masked() + "; nothing was changed";
      return 1;
    }
    if (!Exec(kSchema, {}, error) || !Exec(kCardKeyTable, {}, error)) {
      EndFailedTransaction();
      message = "cannot create the tables at " + conninfo_.Masked() + ": " + conninfo_.Scrub(error);
      return 2;
    }
    message = "created the tables T_Room and T_IssueCardRecord at " + conninfo_.Masked();
    return 0;
  } catch (const std::exception& e) {
    message = "cannot create the tables at " + conninfo_.Masked() + ": " + conninfo_.Scrub(e.what());
    return 2;
  }
}

int CreatePgRecordTables(const std::string& conninfo, std::string& message, TPgLimits limits) {
  TPgRecordStore store(conninfo, limits);
  return store.CreateTables(message);
}
