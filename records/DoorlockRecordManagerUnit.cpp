/*
 * Keeps the rooms, issued cards and card keys in the SQLite file Client.db, through thin wrappers
 * around a connection and a statement. Operations on the tables go through Run, which takes the
 * mutex, makes sure the connection still belongs to the file of that name, lets the operation use
 * the one shared statement, closes it and logs a failure. Callers learn of a failure through a
 * false or zero result, or not at all where a method returns nothing. Creating the file is
 * separate work: it is done by CreateRecordDatabase, while opening never makes one.
 */
#include "DoorlockRecordManagerUnit.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "GlobalUnit.h"
#include "ProgramFolderUnit.h"
#include "RecordTextUnit.h"

namespace {

// The comments stay in the file, so that ".schema" in the sqlite3 shell explains the columns.
constexpr const char* kSchema = R"(begin;
create table T_Room (
  RoomNo text,          -- building code, floor code and room number run together
  LastCheckInTime text  -- check-in on the first card of the stay, local time yyyy-mm-dd hh:nn:ss.zzz
);
create table T_IssueCardRecord (
  RegisterId text,
  CardNo text,          -- 0 when the card was not written
  RoomNo text,
  CardType integer,
  LastCheckInTime text, -- check-in written on the card; date-times are local time yyyy-mm-dd hh:nn:ss.zzz
  CheckInTime text,
  CheckOutTime text,
  IsCopy integer,       -- 1 for a duplicate card
  GuestName text,
  OpratingTime text
);
commit;)";

// Made with the two tables, and in a store made before serials were kept when
// it is opened; T_Room and T_IssueCardRecord stay exactly as they are.
constexpr const char* kCardKeyTable = R"(begin;
create table if not exists T_CardKey (
  Serial text,          -- the card's six-digit serial number
  RoomNo text,
  RegisterId text,
  GuestName text,
  CheckInTime text,     -- validity as written on the card
  CheckOutTime text,
  IsCopy integer,
  Confirmed integer,    -- 0 when the encoder's answer was lost: the card may hold this key
  OpratingTime text
);
create index if not exists T_CardKey_Serial on T_CardKey (Serial);
create index if not exists T_CardKey_RoomNo on T_CardKey (RoomNo);
commit;)";

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Which remedy is told depends on what the file holds: --init-db fills an empty database itself,
// but leaves one with other content alone, so that file must be moved away first.
constexpr const char* kRemedyCreate = "quarvel --init-db creates them";
constexpr const char* kRemedyMove = "move the file away, then quarvel --init-db creates a new one";

// Which of the store's tables a database holds: 2 both, 0 none, and whether
// it holds anything at all. False with `error` when it cannot be read.
bool CountTables(sqlite3* db, int& ours, int& all, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  // SQLite takes table names in any case but compares texts exactly, hence lower(). The second
  // count includes indexes and views, so 0 means a truly empty database. T_CardKey is left out of
  // the first count, so that a store without it still counts as complete.
  const char* sql =
      "select count(*) filter (where type = 'table' and lower(name) in ('t_room', 't_issuecardrecord')), count(*)"
      " from sqlite_master";
  // A failed prepare leaves stmt null, which sqlite3_finalize accepts, so both failures can share
  // one way out. The message is fetched before the finalize.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return false;
  }
  ours = sqlite3_column_int(stmt, 0);
  all = sqlite3_column_int(stmt, 1);
  sqlite3_finalize(stmt);
  return true;
}

// Closes the shared statement when an operation ends, however it ends: a select
// left open would keep a read lock on the file and hold off other writers.
struct TCloseQuery {
  TSqliteStatement& query;
  ~TCloseQuery() { query.Close(); }
};

}  // namespace

// An empty folder gives the bare name, which is then relative to the working directory.
std::string RecordDatabasePath(const std::string& programFolder) {
  if (programFolder.empty() || programFolder.back() == '/') return programFolder + "Client.db";
  return programFolder + "/Client.db";
}

// ---- TSqliteConnection ----

bool TSqliteConnection::Open(const std::string& fileName, std::chrono::milliseconds busyWait, std::string& error) {
  // An earlier connection is given up first, and db_ is set only at the very end, so that after a
  // failure the object is closed and never half open.
  Close();
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file stays an error instead of becoming
  // an empty database without tables. A write-protected file opens read-only.
  const int rc = sqlite3_open_v2(fileName.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite hands out a handle even when opening fails; it carries the message and has to be closed
  // all the same. Only when memory ran out is it null, and then the text comes from the result
  // code alone.
  if (rc != SQLITE_OK) {
    error = fileName + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (db != nullptr && sqlite3_system_errno(db) != 0) error += " (" + ErrnoText(sqlite3_system_errno(db)) + ")";
    sqlite3_close(db);
    return false;
  }
  // Set before the first read below, so that a lock held by another program is already waited for
  // there.
  sqlite3_busy_timeout(db, static_cast<int>(busyWait.count()));
  // Opening reads nothing; reading the schema now shows a file that is not a
  // database, or whose schema is damaged, at once rather than at the first card.
  if (sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = fileName + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  return true;
}

// sqlite3_close_v2 does not refuse when a statement is still open: the connection then lives on
// until that statement is finalized.
void TSqliteConnection::Close() {
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// ---- TSqliteStatement ----

bool TSqliteStatement::Prepare(sqlite3* db, std::string_view sql, std::string& error) {
  // Finalizes the statement before it, so one object can serve one query after another. db is
  // remembered because the bind and step methods fetch their error texts from it.
  Close();
  db_ = db;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    Close();
    return false;
  }
  return true;
}

int TSqliteStatement::Parameter(const char* name, std::string& error) const {
  // The name includes its colon, as in ":RoomNo". SQLite numbers parameters from 1, so 0 can only
  // mean that the statement has none of that name, such as after a typing error.
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0) error = std::string("no parameter ") + name;
  return index;
}

bool TSqliteStatement::BindText(const char* name, const std::string& value, std::string& error) {
  const int index = Parameter(name, error);
  if (index == 0) return false;
  // SQLITE_TRANSIENT makes SQLite take its own copy at once. BindDateTime and the search bind
  // temporary strings that are gone before Step runs, so a binding without the copy would read
  // freed memory.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool TSqliteStatement::BindInt(const char* name, int value, std::string& error) {
  const int index = Parameter(name, error);
  if (index == 0) return false;
  if (sqlite3_bind_int(stmt_, index, value) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool TSqliteStatement::BindDateTime(const char* name, TDateTime value, std::string& error) {
  // Times are stored and compared as text, so a time given to a query must pass through the same
  // formatting as those in the columns.
  return BindText(name, FormatRecordDateTime(value), error);
}

// The result says whether the step worked, `row` whether it brought a row. A finished insert or an
// exhausted select is therefore true with `row` false, and callers have to look at both.
bool TSqliteStatement::Step(bool& row, std::string& error) {
  const int rc = sqlite3_step(stmt_);
  row = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(db_);
  return false;
}

bool TSqliteStatement::ColumnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool TSqliteStatement::BindInt64(const char* name, long long value, std::string& error) {
  const int index = Parameter(name, error);
  if (index == 0) return false;
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// A NULL column reads as 0 here, so the flags IsCopy and Confirmed come out false for it.
long long TSqliteStatement::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string TSqliteStatement::ColumnText(int column) const {
  // The text is asked for before its length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the length of the converted form. NULL becomes an empty
  // string; ColumnIsNull is there for callers that must tell the two apart.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// May be called again at any time, as the pointers are cleared; Prepare and TCloseQuery rely on
// that.
void TSqliteStatement::Close() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  db_ = nullptr;
}

// ---- TDoorlockRecordManager ----

TDoorlockRecordManager::TDoorlockRecordManager(std::string databaseFileName, std::chrono::milliseconds busyWait)
    : DatabaseFileName(std::move(databaseFileName)), busyWait_(busyWait) {}

// Does not go through Run because it has to keep the reason for OpenError. On success the reason
// is empty, which clears that of an earlier attempt.
bool TDoorlockRecordManager::Open() {
  bool ok = false;
  try {
    std::lock_guard lock(mutex_);
    std::string error;
    ok = EnsureOpen(error);
    openError_ = error;
    if (!ok) LogRecordStoreError("Open", error);
  } catch (const std::exception& e) {
    LogRecordStoreError("Open", e.what());
  }
  return ok;
}

// Holds the outcome of Open. An operation that later fails to open the file logs its reason but
// leaves this text as it was.
std::string TDoorlockRecordManager::OpenError() {
  std::lock_guard lock(mutex_);
  return openError_;
}

// Says only that a connection is held; whether the file behind it has been replaced is found out
// by the next operation.
bool TDoorlockRecordManager::Connected() {
  std::lock_guard lock(mutex_);
  return Connection.IsOpen();
}

// The caller must hold mutex_. On true, Connection is open on a database with both main tables; on
// false it is closed, so that the next operation starts again from the file name.
bool TDoorlockRecordManager::EnsureOpen(std::string& error) {
  if (Connection.IsOpen()) {
    // An open connection keeps a deleted or replaced file alive on its old inode,
    // where every later row would vanish unseen: go back to the name instead.
    int moved = 0;
    // When SQLite cannot answer the question, the file counts as not moved and the connection is
    // kept.
    if (sqlite3_file_control(Connection.Handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved == 0)
      return true;
    // The statement belongs to the old connection and goes first. If the name no longer exists,
    // the Open below fails, as it does not create files.
    Query.Close();
    Connection.Close();
  }
  if (!Connection.Open(DatabaseFileName, busyWait_, error)) return false;
  // A file that a touch or a failed copy left empty, or another program's
  // database: said with what to do, rather than "no such table" at every card.
  int ours = 0, all = 0;
  if (!CountTables(Connection.Handle(), ours, all, error)) {
    error = DatabaseFileName + ": " + error;
  } else if (ours != 2) {
    error = DatabaseFileName + ": the tables T_Room and T_IssueCardRecord are not there (" +
            (all == 0 ? std::string("an empty database: ") + kRemedyCreate
                      : std::string("a database of something else: ") + kRemedyMove) +
            ")";
  } else {
    char* text = nullptr;
    // Runs each time the file is opened anew; "if not exists" makes it change nothing where the
    // table and its indexes are already there.
    if (sqlite3_exec(Connection.Handle(), kCardKeyTable, nullptr, nullptr, &text) != SQLITE_OK) {
      // The two tables still serve; keys are not kept until it can be made.
      LogRecordStoreError("Open", DatabaseFileName + ": T_CardKey: " + (text != nullptr ? text : "unknown error"));
      // The script begins a transaction, and an error in the middle leaves it open; later inserts
      // would then join it and never be committed. Where no transaction was begun, the rollback
      // fails and its result is rightly ignored.
      sqlite3_exec(Connection.Handle(), "rollback", nullptr, nullptr, nullptr);
    }
    sqlite3_free(text);
    return true;
  }
  Connection.Close();
  return false;
}

// The frame around an operation. `body` gets an open connection and returns false with `error` set
// when it fails; results leave through the variables it captures, as Run itself returns nothing.
// mutex_ is held for the whole of it, which AddRoomLocked and StepCardKeys take for granted.
template <class Body>
void TDoorlockRecordManager::Run(const char* operation, Body&& body) {
  try {
    std::lock_guard lock(mutex_);
    // Declared after the lock and so destroyed before it: the shared statement is closed while
    // mutex_ is still held, and no other thread can have begun to use it.
    TCloseQuery closeQuery{Query};
    std::string error;
    if (!EnsureOpen(error) || !body(error)) LogRecordStoreError(operation, error);
  } catch (const std::exception& e) {
    LogRecordStoreError(operation, e.what());
  } catch (...) {
    LogRecordStoreError(operation, "unknown error");
  }
}

// The result is 0 for an unknown room, for a room without a time and after an error; only the last
// is logged, and the caller cannot tell them apart.
TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
  TDateTime result = 0;
  Run("GetLastCheckInTime", [&](std::string& error) {
    bool row = false;
    // In rowid order "the first row" of a room with several is the one added first.
    if (!Query.Prepare(Connection.Handle(),
                       "select LastCheckInTime from T_Room where RoomNo=:RoomNo order by rowid limit 1", error) ||
        !Query.BindText(":RoomNo", RoomNo, error) || !Query.Step(row, error))
      return false;
    if (!row || Query.ColumnIsNull(0)) return true;
    const std::string text = Query.ColumnText(0);
    if (!ParseRecordDateTime(text, result)) {
      // Makes sure the caller gets 0, whatever the failed parse left in `result`.
      result = 0;
      error = "LastCheckInTime of room " + RoomNo + " is not a date-time: " + text;
      return false;
    }
    return true;
  });
  return result;
}

// Updates the room or adds it when it is not there. roomMutex_ is held over both steps and is
// taken before mutex_, which Run locks; other code that needs both must keep this order, or two
// threads can block each other.
void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
  std::lock_guard room(roomMutex_);
  Run("UpdateLastCheckInTime", [&](std::string& error) {
    bool row = false;
    if (!Query.Prepare(Connection.Handle(), "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo",
                       error) ||
        !Query.BindDateTime(":LastCheckInTime", LastCheckInTime, error) ||
        !Query.BindText(":RoomNo", RoomNo, error) || !Query.Step(row, error))
      return false;
    // Counts the rows the update matched, even those that already held this time, so 0 means that
    // the room is missing. It must be read before the next insert or update on this connection
    // changes it.
    const int changed = sqlite3_changes(Connection.Handle());
    Query.Close();
    return changed > 0 || AddRoomLocked(RoomNo, LastCheckInTime, error);
  });
}

// Adds a row without looking for an existing one, and T_Room has no unique key that would refuse a
// second. GetLastCheckInTime reads the row added first.
void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
  Run("AddRoom", [&](std::string& error) { return AddRoomLocked(RoomNo, LastCheckInTime, error); });
}

// The base class does the work; holding roomMutex_ around it keeps UpdateLastCheckInTime and a
// second call of this method out until it is finished.
TDateTime TDoorlockRecordManager::LastCheckInTimeOrAddRoom(const std::string& RoomNo, TDateTime fallback) {
  std::lock_guard room(roomMutex_);
  return TIssueRecordStore::LastCheckInTimeOrAddRoom(RoomNo, fallback);
}

// For use inside a body of Run, with mutex_ held and the connection open. It takes over the shared
// statement, so the caller's own query must be done with by then.
bool TDoorlockRecordManager::AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime, std::string& error) {
  bool row = false;
  if (!Query.Prepare(Connection.Handle(),
                     "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)", error) ||
      !Query.BindText(":RoomNo", RoomNo, error) || !Query.BindDateTime(":LastCheckInTime", LastCheckInTime, error) ||
      !Query.Step(row, error))
    return false;
  Query.Close();
  // Comes after the insert has gone through, so a room that could not be stored is not reported as
  // new.
  WriteLine("新建房间" + RoomNo);
  return true;
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                                const std::string& RoomNo, int CardType, TDateTime LastCheckInTime,
                                                TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                                const std::string& GuestName, TDateTime OpratingTime) {
  // The && chain stops at the first failure and `error` keeps its reason. The row is written by
  // the Step at the end, so a binding that fails stores nothing rather than a row with gaps.
  Run("AddIssueCardRecord", [&](std::string& error) {
    bool row = false;
    return Query.Prepare(Connection.Handle(),
                         "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                         "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                         " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                         ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)",
                         error) &&
           Query.BindText(":RegisterId", RegisterId, error) && Query.BindText(":CardNo", CardNo, error) &&
           Query.BindText(":RoomNo", RoomNo, error) && Query.BindInt(":CardType", CardType, error) &&
           Query.BindDateTime(":LastCheckInTime", LastCheckInTime, error) &&
           Query.BindDateTime(":CheckInTime", CheckInTime, error) &&
           Query.BindDateTime(":CheckOutTime", CheckOutTime, error) &&
           Query.BindInt(":IsCopy", IsCopy ? 1 : 0, error) && Query.BindText(":GuestName", GuestName, error) &&
           Query.BindDateTime(":OpratingTime", OpratingTime, error) && Query.Step(row, error);
  });
}

// True only when a row was found: false can mean no such card or a failed query, and `found` is
// then not to be used. FindIssues does tell the two apart.
bool TDoorlockRecordManager::FindLatestIssue(const std::string& CardNo, TIssueCardRow& found) {
  bool result = false;
  Run("FindLatestIssue", [&](std::string& error) {
    bool row = false;
    // Card numbers repeat (a sum of three bytes): the latest issue is the card's.
    if (!Query.Prepare(Connection.Handle(),
                       "select RegisterId, RoomNo, GuestName, CheckOutTime from T_IssueCardRecord "
                       "where CardNo=:CardNo order by OpratingTime desc, rowid desc limit 1",
                       error) ||
        !Query.BindText(":CardNo", CardNo, error) || !Query.Step(row, error))
      return false;
    if (!row) return true;
    found.RegisterId = Query.ColumnText(0);
    found.RoomNo = Query.ColumnText(1);
    found.GuestName = Query.ColumnText(2);
    // An unreadable check-out time becomes 0 and the rest of the row still counts.
    if (!ParseRecordDateTime(Query.ColumnText(3), found.CheckOutTime)) found.CheckOutTime = 0;
    result = true;
    return true;
  });
  return result;
}

// A card without issues is a success with no rows. After false, `rows` means nothing: it may hold
// the rows read before an error, or its old content when the database could not be opened.
bool TDoorlockRecordManager::FindIssues(const std::string& CardNo, std::vector<TIssueCardRow>& rows) {
  bool result = false;
  Run("FindIssues", [&](std::string& error) {
    rows.clear();
    bool row = false;
    if (!Query.Prepare(Connection.Handle(),
                       "select RegisterId, RoomNo, GuestName, CheckOutTime from T_IssueCardRecord "
                       "where CardNo=:CardNo order by OpratingTime desc, rowid desc",
                       error) ||
        !Query.BindText(":CardNo", CardNo, error))
      return false;
    while (true) {
      // A step can fail after some rows have come, for instance on a lock or a damaged page, so
      // the end of the rows and an error are kept apart here.
      if (!Query.Step(row, error)) return false;
      if (!row) break;
      TIssueCardRow found;
      found.RegisterId = Query.ColumnText(0);
      found.RoomNo = Query.ColumnText(1);
      found.GuestName = Query.ColumnText(2);
      if (!ParseRecordDateTime(Query.ColumnText(3), found.CheckOutTime)) found.CheckOutTime = 0;
      rows.push_back(std::move(found));
    }
    result = true;
    return true;
  });
  return result;
}

// Adds a row for each key and replaces none, so a card written several times has several rows
// under one serial. Where T_CardKey could not be made, the prepare fails and is logged, while the
// issue records go on working.
void TDoorlockRecordManager::AddCardKey(const TCardKeyRow& key) {
  Run("AddCardKey", [&](std::string& error) {
    bool row = false;
    return Query.Prepare(Connection.Handle(),
                         "insert into T_CardKey(Serial, RoomNo, RegisterId, GuestName, CheckInTime, CheckOutTime, "
                         "IsCopy, Confirmed, OpratingTime) Values(:Serial, :RoomNo, :RegisterId, :GuestName, "
                         ":CheckInTime, :CheckOutTime, :IsCopy, :Confirmed, :OpratingTime)",
                         error) &&
           Query.BindText(":Serial", key.Serial, error) && Query.BindText(":RoomNo", key.RoomNo, error) &&
           Query.BindText(":RegisterId", key.RegisterId, error) && Query.BindText(":GuestName", key.GuestName, error) &&
           Query.BindDateTime(":CheckInTime", key.CheckInTime, error) &&
           Query.BindDateTime(":CheckOutTime", key.CheckOutTime, error) &&
           Query.BindInt(":IsCopy", key.IsCopy ? 1 : 0, error) && Query.BindInt(":Confirmed", key.Confirmed ? 1 : 0, error) &&
           Query.BindDateTime(":OpratingTime", key.OpratingTime, error) && Query.Step(row, error);
  });
}

namespace {

// The columns of T_CardKey in their order, for the selects below.
constexpr const char* kCardKeyColumns =
    "Serial, RoomNo, RegisterId, GuestName, CheckInTime, CheckOutTime, IsCopy, Confirmed, OpratingTime";

// Reads by position and depends on the order in kCardKeyColumns: a column added or moved there has
// to be changed here as well. A time that does not parse becomes 0, and the row is kept.
TCardKeyRow CardKeyOf(const TSqliteStatement& q) {
  TCardKeyRow key;
  key.Serial = q.ColumnText(0);
  key.RoomNo = q.ColumnText(1);
  key.RegisterId = q.ColumnText(2);
  key.GuestName = q.ColumnText(3);
  if (!ParseRecordDateTime(q.ColumnText(4), key.CheckInTime)) key.CheckInTime = 0;
  if (!ParseRecordDateTime(q.ColumnText(5), key.CheckOutTime)) key.CheckOutTime = 0;
  key.IsCopy = q.ColumnInt(6) != 0;
  key.Confirmed = q.ColumnInt(7) != 0;
  if (!ParseRecordDateTime(q.ColumnText(8), key.OpratingTime)) key.OpratingTime = 0;
  return key;
}

}  // namespace

// Expects Query prepared with kCardKeyColumns and fully bound. It empties `keys` first, so the
// caller gets this query's rows alone.
bool TDoorlockRecordManager::StepCardKeys(std::vector<TCardKeyRow>& keys, std::string& error) {
  keys.clear();
  for (bool row = true;;) {
    if (!Query.Step(row, error)) return false;
    if (!row) return true;
    keys.push_back(CardKeyOf(Query));
  }
}

// The newest key comes first, by rowid and not by the stored time, and at most 64 are given. A
// serial without keys is a success with an empty list.
bool TDoorlockRecordManager::FindCardKeys(const std::string& Serial, std::vector<TCardKeyRow>& keys) {
  bool result = false;
  Run("FindCardKeys", [&](std::string& error) {
    result = Query.Prepare(Connection.Handle(),
                           std::string("select ") + kCardKeyColumns +
                               " from T_CardKey where Serial=:Serial order by rowid desc limit 64",
                           error) &&
             Query.BindText(":Serial", Serial, error) && StepCardKeys(keys, error);
    return result;
  });
  return result;
}

// Gives the room's keys that are still valid after `now`, oldest first: one that ends exactly at
// `now` is left out. Keys with Confirmed 0 are included, since the query does not filter on it.
bool TDoorlockRecordManager::RoomKeys(const std::string& RoomNo, TDateTime now, std::vector<TCardKeyRow>& keys) {
  bool result = false;
  Run("RoomKeys", [&](std::string& error) {
    // Record texts sort as the times they hold.
    result = Query.Prepare(Connection.Handle(),
                           std::string("select ") + kCardKeyColumns +
                               " from T_CardKey where RoomNo=:RoomNo and CheckOutTime > :Now order by rowid",
                           error) &&
             Query.BindText(":RoomNo", RoomNo, error) && Query.BindDateTime(":Now", now, error) &&
             StepCardKeys(keys, error);
    return result;
  });
  return result;
}

// ---- --init-db ----

namespace {

// --init-db where Client.db exists: an empty database (a 0-byte file is one)
// gets the tables; anything else is left exactly as it is, with the reason.
int CreateTablesInExistingFile(const std::string& path, std::string& message) {
  struct stat st {};
  // lstat does not follow a link, so a link fails the test for a regular file even when it points
  // to one. SQLITE_OPEN_NOFOLLOW below refuses a link put there between this test and the opening.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    message = path + " already exists and is not a file; it was left as it is";
    return 1;
  }
  sqlite3* db = nullptr;
  std::string error;
  int ours = 0, all = 0;
  const bool opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK;
  // The tables are counted only on an opened database; both failures then end in the same message,
  // with `error` filled either by CountTables or from the handle.
  const bool counted = opened && CountTables(db, ours, all, error);
  if (!opened) error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  // Returned when the file is left as it is, even if it already is a complete store; 0 means that
  // the tables were made, 2 that making them failed.
  int rc = 1;
  if (!counted) {
    message = path + " already exists and cannot be read as a database (" + error + "); it was left as it is: " +
              kRemedyMove;
  } else if (ours == 2) {
    message = path + " already exists with the tables T_Room and T_IssueCardRecord; it was left as it is";
  } else if (all != 0) {
    message = path + " already exists and is a database without the tables T_Room and T_IssueCardRecord; it was "
              "left as it is: " + kRemedyMove;
  } else {
    // From here on the file is written, so a lock of another program is waited for as long as
    // kBusyWait allows.
    sqlite3_busy_timeout(db, static_cast<int>(TDoorlockRecordManager::kBusyWait.count()));
    char* text = nullptr;
    // Each script is a transaction of its own, and the second runs only after the first succeeded.
    // If an error leaves one open, closing the connection below rolls it back.
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &text) == SQLITE_OK &&
        sqlite3_exec(db, kCardKeyTable, nullptr, nullptr, &text) == SQLITE_OK) {
      message = "created the tables T_Room and T_IssueCardRecord in the empty database " + path;
      rc = 0;
    } else {
      message = "cannot create the tables in " + path + ": " + (text != nullptr ? text : sqlite3_errmsg(db));
      rc = 2;
    }
    sqlite3_free(text);
  }
  sqlite3_close(db);
  return rc;
}

}  // namespace

// Gives 0 when the tables were made, 1 when an existing file was left alone and 2 on failure, with
// `message` saying which in each case.
int CreateRecordDatabase(const std::string& programFolder, std::string& message) {
  const std::string path = RecordDatabasePath(programFolder);
  // The tables are made in memory and the file written whole through the
  // folder (ProgramFolderUnit): root, running this in the service user's
  // folder, never opens a name that user may have turned into a link, and
  // the file is the folder owner's, for the service to open.
  std::string image, error;
  {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
      char* text = nullptr;
      if (sqlite3_exec(db, kSchema, nullptr, nullptr, &text) == SQLITE_OK &&
          sqlite3_exec(db, kCardKeyTable, nullptr, nullptr, &text) == SQLITE_OK) {
        sqlite3_int64 size = 0;
        // The bytes are those a database file on disk would have, so they can be written out
        // unchanged. They come from SQLite's allocator and go back through sqlite3_free once
        // copied.
        if (unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0)) {
          image.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
          sqlite3_free(bytes);
        } else {
          error = "out of memory";
        }
      } else {
        error = text != nullptr ? text : sqlite3_errmsg(db);
        sqlite3_free(text);
      }
    } else {
      error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    }
    sqlite3_close(db);
  }
  // An image is there only if every step above worked; otherwise `error` holds the reason.
  if (image.empty()) {
    message = "cannot create " + path + ": " + error;
    return 2;
  }
  const int err = CreateProgramFolderFile(programFolder, "Client.db", image);
  // Whether the file exists is learnt from the attempt to create it, not asked beforehand, so a
  // file that appears in the meantime is not overwritten.
  if (err == EEXIST) return CreateTablesInExistingFile(path, message);
  if (err != 0) {
    message = "cannot create " + path + ": " + ProgramFolderErrorText(err);
    return 2;
  }
  message = "created " + path + " with the tables T_Room and T_IssueCardRecord";
  return 0;
}

// Runs three queries with one filter: the number of matches, their spread over the hours, and the
// page of rows asked for. All three run under one hold of mutex_, so no write through this object
// falls between them. On false, `result` may be partly filled.
bool TDoorlockRecordManager::SearchIssueRecords(const TIssueSearch& search, TIssueSearchResult& result) {
  bool done = false;
  result = {};
  Run("SearchIssueRecords", [&](std::string& error) {
    // An empty filter is bound as "%", which matches every text but not NULL: hence ifnull.
    const std::string where =
        " from T_IssueCardRecord where ifnull(RoomNo,'') like :Room escape '\\' and ifnull(GuestName,'') like :Guest "
        "escape '\\' and ifnull(RegisterId,'') like :Register escape '\\' and ifnull(OpratingTime,'') >= :From "
        "and (:To = '' or ifnull(OpratingTime,'') < :To)";
    // Each Prepare discards the statement before it together with its values, so the filter is
    // bound anew for all three queries. `From` is included and `To` is not; an empty `To` sets no
    // upper end, and an empty `From` lets every time through.
    const auto bind = [&](std::string& e) {
      return Query.BindText(":Room", ContainsPattern(search.Room), e) &&
             Query.BindText(":Guest", ContainsPattern(search.GuestName), e) &&
             Query.BindText(":Register", ContainsPattern(search.RegisterId), e) &&
             Query.BindText(":From", search.From, e) && Query.BindText(":To", search.To, e);
    };
    bool row = false;
    if (!Query.Prepare(Connection.Handle(), "select count(*)" + where, error) || !bind(error) ||
        !Query.Step(row, error))
      return false;
    // Counts all matches, not just those of the page, so the caller can work out how many pages
    // there are.
    result.Total = row ? static_cast<std::size_t>(Query.ColumnInt(0)) : 0;
    // The first 13 characters of a record time are yyyy-mm-dd hh, so 14:05 and 14:59 of one day
    // fall into one group. An hour without records has no entry, and the caller must fill such
    // gaps itself.
    if (!Query.Prepare(Connection.Handle(),
                       "select substr(OpratingTime, 1, 13) as h, count(*)" + where + " group by h order by h", error) ||
        !bind(error))
      return false;
    while (Query.Step(row, error) && row) result.Hours.emplace_back(Query.ColumnText(0), Query.ColumnInt(1));
    // The loop above ends alike on the last row and on an error; only the text of `error`, empty
    // until then, tells which it was.
    if (!error.empty()) return false;
    // rowid settles the order of records with equal times. Without it such rows could change
    // places between two calls and turn up on two pages or on none.
    if (!Query.Prepare(Connection.Handle(),
                       "select RegisterId, CardNo, RoomNo, CardType, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                       "OpratingTime" + where + " order by OpratingTime desc, rowid desc limit :Limit offset :Offset",
                       error) ||
        !bind(error) || !Query.BindInt64(":Limit", static_cast<long long>(search.Limit), error) ||
        !Query.BindInt64(":Offset", static_cast<long long>(search.Offset), error))
      return false;
    while (Query.Step(row, error) && row) {
      TIssueRecordRow r;
      r.RegisterId = Query.ColumnText(0);
      r.CardNo = Query.ColumnText(1);
      r.RoomNo = Query.ColumnText(2);
      r.CardType = static_cast<int>(Query.ColumnInt(3));
      // Times stay as the stored text here, unlike in FindIssues, so one that would not parse
      // still reaches the caller as it was written.
      r.CheckInTime = Query.ColumnText(4);
      r.CheckOutTime = Query.ColumnText(5);
      r.IsCopy = Query.ColumnInt(6) != 0;
      r.GuestName = Query.ColumnText(7);
      r.OpratingTime = Query.ColumnText(8);
      result.Rows.push_back(std::move(r));
    }
    if (!error.empty()) return false;
    // Reached only when all three queries ran to their end.
    done = true;
    return true;
  });
  return done;
}
