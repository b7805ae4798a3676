// The issue-card record store on a PostgreSQL server that several front desks
// share, reached through libpq: the same tables and columns as Client.db
// (T_Room, T_IssueCardRecord), date-times as local `timestamp` values, every
// value a bound parameter.
//
// Errors: as the SQLite store: no operation raises or returns an error; each
// failure is one log line "数据库错误(<operation>): <reason>", and no text that
// leaves this unit (log lines, Location, --init-db messages) holds a password
// of the connection string (password, sslpassword), nor any part of a string
// libpq cannot read.
// Threads: every operation is safe from any thread; one mutex serialises the
// one connection. Each connection attempt runs on a short-lived thread of its
// own, so that the caller can stop waiting for it.
// Time: connecting, name resolution included, is bounded by connect_timeout
// (ours unless the string sets a positive one), and every operation by a
// deadline of our own on the socket besides the server's statement_timeout and
// lock_timeout, so that neither a dead server nor a cut network holds a card
// request for longer. A server that could not be reached is taken as away for
// a back-off period (growing from Backoff to BackoffMost): operations fail at
// once meanwhile, the failure is logged once per period, and the next attempt
// is made in the background while operations go on failing at once.
// A connection that gives no answer before an operation's commit was sent is
// taken as lost, and the operation runs once more on a new one. A session given
// up inside its transaction may live on at the server, holding the room's lock:
// the next connection ends it (pg_terminate_backend, allowed for the same role)
// while it is still in that transaction, so the second run is not shut out.
// Several desks: the room operations take a transaction-scoped lock on the
// room's key, so two desks never add the same room twice nor read half of
// another desk's change, while other rooms and other writers go on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DateTimeUnit.h"
#include "IssueRecordStoreUnit.h"
#include "PgConnectionStringUnit.h"

struct pg_conn;

struct TPgLimits {
  // connect_timeout when the string sets none; libpq takes at least 2 s.
  std::chrono::seconds Connect{3};
  // The server's statement_timeout for this session: a lock held elsewhere or a
  // slow statement ends with the server's own error after this long.
  std::chrono::milliseconds Statement{3000};
  // How long one operation waits for the server's answers before the connection
  // is given up (a cut network sends no error): a little over Statement, so that
  // the server's own timeout normally answers first.
  std::chrono::milliseconds Answer{4000};
  // The server's lock_timeout: how long a room change waits for another desk's.
  std::chrono::milliseconds Lock{2000};
  // The server's idle_in_transaction_session_timeout: a desk that stops inside
  // its transaction (power lost between lock and commit) frees the room after this.
  std::chrono::milliseconds IdleInTransaction{10000};
  // After a failed connect the server is taken as away for Backoff, doubled
  // after each further failure up to BackoffMost.
  std::chrono::milliseconds Backoff{2000};
  std::chrono::milliseconds BackoffMost{30000};
};

struct TPgDial;

class TPgRecordStore final : public TIssueRecordStore {
 public:
  explicit TPgRecordStore(std::string conninfo, TPgLimits limits = {});
  ~TPgRecordStore() override;
  TPgRecordStore(const TPgRecordStore&) = delete;
  TPgRecordStore& operator=(const TPgRecordStore&) = delete;

  // Connects unless connected and checks that the tables are there; a failure
  // is logged (with Location) and false returned. Every operation connects
  // again while there is no connection.
  bool Open();
  bool Connected();
  // The connection string with its password masked.
  const std::string& Location() const { return conninfo_.Masked(); }
  // quarvel --init-db: see CreatePgRecordTables.
  int CreateTables(std::string& message);

  TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
  void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override;
  void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
  TDateTime LastCheckInTimeOrAddRoom(const std::string& RoomNo, TDateTime fallback) override;
  void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                          int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                          bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) override;
  bool FindLatestIssue(const std::string& CardNo, TIssueCardRow& row) override;
  bool FindIssues(const std::string& CardNo, std::vector<TIssueCardRow>& rows) override;
  bool SearchIssueRecords(const TIssueSearch& search, TIssueSearchResult& result) override;
  void AddCardKey(const TCardKeyRow& row) override;
  bool FindCardKeys(const std::string& Serial, std::vector<TCardKeyRow>& rows) override;
  bool RoomKeys(const std::string& RoomNo, TDateTime now, std::vector<TCardKeyRow>& keys) override;

 private:
  template <class Body>
  void Run(const char* operation, Body&& body);
  // Connects and prepares the session. False with `error`; `quiet` when the
  // failure is one already logged (the store is away, or an attempt runs).
  bool Connect(bool checkTables, std::string& error, bool& quiet);
  bool Prepare(bool checkTables, std::string& error);
  // A failed attempt: starts (or lengthens) the back-off; `error` says so when `say`.
  void Away(std::string& error, bool say);
  std::chrono::milliseconds ConnectBound() const;
  void Disconnect();
  // Sends one statement (several, without parameters) and waits for all its
  // results until the operation's deadline. `rows` receives the first column
  // of the last result's rows (nullopt for NULL); `changed` its row count.
  bool Exec(const char* sql, const std::vector<std::string>& params, std::string& error,
            std::vector<std::optional<std::string>>* rows = nullptr, long* changed = nullptr);
  // Begins a transaction and learns how the server knows it (transaction_).
  bool Begin(std::string& error);
  bool BeginRoomChange(const std::string& RoomNo, std::string& error);
  bool Commit(std::string& error);
  bool InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime, std::string& error);
  void EndFailedTransaction();
  bool EndedByServer();
  std::string EndReason() const;

  TPgConnectionString conninfo_;
  TPgLimits limits_;
  std::mutex mutex_;
  pg_conn* conn_ = nullptr;
  // State of the operation under way (under mutex_).
  std::chrono::steady_clock::time_point deadline_;
  bool commitSent_ = false;
  bool lost_ = false;
  // T_CardKey was made (or its failure said) on an earlier connection.
  bool cardKeyTableMade_ = false;
  bool farewell_ = false;  // the server said it ends the session
  // A transaction as the server shows it in pg_stat_activity: its backend and start.
  struct TServerTransaction {
    std::string pid, start;
  };
  // The one under way on conn_. A connection given up inside it may leave its
  // backend behind on the server, holding the room's lock until the idle
  // timeout: it becomes abandoned_, which the next connection ends.
  std::optional<TServerTransaction> transaction_;
  std::optional<TServerTransaction> abandoned_;
  std::string farewellText_;
  // Connecting: the attempt under way or done and not yet taken, and the back-off.
  std::shared_ptr<TPgDial> dial_;
  bool dialReported_ = false;  // its failure is already logged
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point awayUntil_;
};

// quarvel --init-db for a PostgreSQL store: creates T_Room and T_IssueCardRecord.
// Returns 0 when created, 1 when either table is already there (nothing is
// touched), 2 on any other failure. `message` says what happened, password masked.
int CreatePgRecordTables(const std::string& conninfo, std::string& message, TPgLimits limits = {});
