// The issue-card record store on a SQLite file, Client.db in the program folder:
// each room's last check-in time (T_Room) and one row per issue (T_IssueCardRecord).
//
// Errors: no operation raises or returns an error. Each failure is written to
// the log as one line, "数据库错误(<operation>): <reason>", and the caller goes on.
// Threads: every operation is safe from any thread; one mutex serialises the
// one connection.
// The file is never created here: CreateRecordDatabase (quarvel --init-db) does
// that. A file without the two tables is not used: each operation says so.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "DateTimeUnit.h"
#include "IssueRecordStoreUnit.h"

struct sqlite3;
struct sqlite3_stmt;

// Owns one connection; closing never fails (statements left open are finalised with it).
class TSqliteConnection {
 public:
  TSqliteConnection() = default;
  ~TSqliteConnection() { Close(); }
  TSqliteConnection(const TSqliteConnection&) = delete;
  TSqliteConnection& operator=(const TSqliteConnection&) = delete;

  // Opens an existing file for reading and writing; on failure `error` holds the reason.
  bool Open(const std::string& fileName, std::chrono::milliseconds busyWait, std::string& error);
  void Close();
  sqlite3* Handle() const { return db_; }
  bool IsOpen() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement; reused by every operation, as the one query of the store.
class TSqliteStatement {
 public:
  TSqliteStatement() = default;
  ~TSqliteStatement() { Close(); }
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;

  // Each of these returns false with the reason in `error`.
  bool Prepare(sqlite3* db, std::string_view sql, std::string& error);
  bool BindText(const char* name, const std::string& value, std::string& error);
  bool BindInt(const char* name, int value, std::string& error);
  bool BindInt64(const char* name, long long value, std::string& error);
  bool BindDateTime(const char* name, TDateTime value, std::string& error);
  // One step: `row` tells whether a row is there to read.
  bool Step(bool& row, std::string& error);
  bool ColumnIsNull(int column) const;
  std::string ColumnText(int column) const;
  long long ColumnInt(int column) const;
  void Close();

 private:
  int Parameter(const char* name, std::string& error) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class TDoorlockRecordManager final : public TIssueRecordStore {
 public:
  // Long enough for a staff member's short edit in the sqlite3 shell, short enough
  // that a PMS request held up behind a lock still gets its card and its answer.
  static constexpr std::chrono::milliseconds kBusyWait{3000};

  explicit TDoorlockRecordManager(std::string databaseFileName, std::chrono::milliseconds busyWait = kBusyWait);

  // Opens the connection unless it is open; a failure is logged and false returned.
  // Every operation also opens it again while it is closed.
  bool Open();
  // Why the last Open failed; empty after one that did not.
  std::string OpenError();
  bool Connected();
  const std::string& FileName() const { return DatabaseFileName; }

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
  // Runs `body` (bool(std::string& error)) under the mutex on an open connection;
  // logs one line when opening or the body fails; swallows everything.
  template <class Body>
  void Run(const char* operation, Body&& body);
  bool EnsureOpen(std::string& error);
  // Reads every row of the prepared select of T_CardKey's columns into `keys`.
  bool StepCardKeys(std::vector<TCardKeyRow>& keys, std::string& error);
  bool AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime, std::string& error);

  // Declared before Query so that the statement is finalised first.
  TSqliteConnection Connection;
  TSqliteStatement Query;
  std::string DatabaseFileName;
  std::chrono::milliseconds busyWait_;
  std::string openError_;
  std::mutex mutex_;
  // Taken before mutex_ by the steps that may add a room, so that two PMS
  // connections cutting copies of a new room at once add it once.
  std::mutex roomMutex_;
};

// programFolder + "Client.db", the file of this store.
std::string RecordDatabasePath(const std::string& programFolder);

// quarvel --init-db: creates programFolder + "Client.db" with its two tables, or
// the tables in an existing file that is an empty database (0 bytes, or no
// schema). Returns 0 on success, 1 when the file already exists otherwise (it
// is left untouched; `message` says why: our tables, not a database, another
// schema, and what to do), 2 on any other failure (nothing is left behind).
int CreateRecordDatabase(const std::string& programFolder, std::string& message);
