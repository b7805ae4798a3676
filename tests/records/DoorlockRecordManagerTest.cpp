/*
 * Exercises a SQLite store of room check-in times, card issues and card keys against real files in
 * a temporary folder. A test builds or breaks Client.db, drives the store, then checks it from
 * outside: Query reads the tables through a separate connection, and Log reads back the day log.
 * The store's operations report trouble as a log line and a zero or false result, so the log is
 * asserted as closely as the rows. The fixture installs the global LogFile before the test body
 * runs. Tests on permissions and locking fork a child process, because both need a second user or
 * a second holder of the file.
 */
#include "DoorlockRecordManagerUnit.h"
#include "RecordStoreUnit.h"
#include "RecordTextUnit.h"

#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "GlobalUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "TextCodec.h"

namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Rows of a query through a connection of the test's own; NULL reads as "NULL".
Rows Query(const std::string& file, const std::string& sql) {
  // The query may hold several statements separated by semicolons, and inserts work too:
  // sqlite3_exec runs them in turn and rows from all of them land in one list. A statement without
  // a result adds no row.
  Rows rows;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is a test failure here. Creating it would hide the
  // very thing several tests check, that the store leaves no file behind.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it has to be closed on this
    // path as well; closing a null handle does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        // Capture-less, as sqlite3_exec takes a plain function pointer; the result list travels
        // through the void pointer instead. Returning 0 tells SQLite to go on with the next row.
        auto& r = static_cast<Rows*>(out)->emplace_back();
        for (int i = 0; i < n; ++i) r.emplace_back(values[i] != nullptr ? values[i] : "NULL");
        return 0;
      },
      &rows, nullptr);
  // Must come before sqlite3_close, which ends the handle that holds the error text.
  if (sqlite3_errcode(db) != SQLITE_OK) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  return rows;
}

// Month and day count from 1, so At(2008, 6, 19, 13, 30) is 19 June 2008, 13:30:00.000.
TDateTime At(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// A search by rfind that starts at position 0 can match at index 0 alone, so the rest of a long
// text is not scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A folder with Client.db (or not) and the day log installed, read back as entries.
class RecordStoreTest : public ::testing::Test {
 protected:
  // The store logs through this global pointer, which here points at a fixture member. TearDown
  // clears it before that member is destroyed.
  void SetUp() override { LogFile = &log; }
  void TearDown() override { LogFile = nullptr; }

  void Create() {
    std::string message;
    // A failed ASSERT leaves this helper, not the calling test, which then runs on without a
    // database and fails at its own checks.
    ASSERT_EQ(CreateRecordDatabase(dir.Folder(), message), 0) << message;
  }
  // Log entries without their time stamps.
  std::vector<std::string> Log() const {
    // The file is GBK and the expected strings are UTF-8, hence the conversion first. After
    // ClearLog there is no file, and tests rely on that reading as no entries.
    std::vector<std::string> entries;
    const std::string text = GbkToUtf8(ReadAll(log.FileName));
    for (size_t pos = 0; pos < text.size();) {
      size_t eol = text.find("\r\n", pos);
      if (eol == std::string::npos) eol = text.size();
      // The first 20 bytes of a line are dropped as its stamp and separator, so a line must be at
      // least that long. A change of the stamp's width in the log has to be matched here.
      entries.push_back(text.substr(pos + 20, eol - pos - 20));
      // Steps over the two bytes of the line end. For a last line without one, eol is the text's
      // size and this ends the loop.
      pos = eol + 2;
    }
    return entries;
  }
  // Removing a file that is not there is no error, so this may be called before anything was
  // logged. The logger has to create the file anew at its next entry.
  void ClearLog() const { std::filesystem::remove(log.FileName); }

  // Declared first because the log and the database path are built from it. Members are destroyed
  // in reverse order, so the folder also outlives the log.
  TempDir dir;
  TLogFile log{dir.File("test.LOG")};
  const std::string db = dir.File("Client.db");
};

// ---- date-time text ----

TEST(RecordDateTime, WrittenAsIsoTextToTheMillisecond) {
  // Milliseconds are padded to three digits: 7 becomes .007. Value 0 is the base day of TDateTime,
  // 1899-12-30, which is what an unset time looks like in the tables.
  EXPECT_EQ(FormatRecordDateTime(At(2008, 6, 19, 13, 30, 5, 7)), "2008-06-19 13:30:05.007");
  EXPECT_EQ(FormatRecordDateTime(0), "1899-12-30 00:00:00.000");
  // Reads back to the same text and the same second, also for a value taken from the clock.
  for (const TDateTime value : {At(2008, 6, 19, 23, 59, 59, 999), At(2030, 1, 1, 0, 0, 0, 1), Now()}) {
    TDateTime back = 0;
    ASSERT_TRUE(ParseRecordDateTime(FormatRecordDateTime(value), back));
    // Compares texts instead of raw values, since a clock value can be finer than the millisecond
    // that is stored. The 23:59:59.999 case would show a rounding that carries into the next
    // second, and so into the next day.
    EXPECT_EQ(FormatRecordDateTime(back), FormatRecordDateTime(value));
    EXPECT_EQ(FormatStamp(back), FormatStamp(value));
  }
}

// Seconds and fraction may be left out, a date alone means midnight, and T may replace the space.
// Fractions are read by place: .5 is 500 ms and .123456 is 123 ms. Refused are one-digit months,
// days the calendar lacks, hour 24, minute 60, a dot without digits, a zone letter, an hour
// without minutes and a plain day number.
TEST(RecordDateTime, ReadsTheFormsTypedInTheShellAndRejectsTheRest) {
  const struct {
    const char* text;
    bool ok;
    TDateTime value;
  } cases[] = {
      {"2008-06-19 13:30:00.000", true, At(2008, 6, 19, 13, 30)},
      {"2008-06-19", true, At(2008, 6, 19, 0, 0)},
      {"2008-06-19 13:30", true, At(2008, 6, 19, 13, 30)},
      {"2008-06-19T13:30:05", true, At(2008, 6, 19, 13, 30, 5)},
      {"2008-06-19 13:30:05.5", true, At(2008, 6, 19, 13, 30, 5, 500)},
      {"2008-06-19 13:30:05.123456", true, At(2008, 6, 19, 13, 30, 5, 123)},
      {"2024-02-29 00:00:00", true, At(2024, 2, 29, 0, 0)},
      {"", false, 0},
      {"2008-6-19", false, 0},
      {"2008-02-30", false, 0},
      {"2008-06-19 24:00", false, 0},
      {"2008-06-19 13:60", false, 0},
      {"2008-06-19 13:30:00.", false, 0},
      {"2008-06-19 13:30:00Z", false, 0},
      {"2008-06-19 13", false, 0},
      {"2454636.5", false, 0},
      {"19/06/2008", false, 0},
  };
  for (const auto& c : cases) {
    // Starts from a value no case expects, so a parse that reports success without setting its
    // result is caught by the comparison below.
    TDateTime value = -1;
    EXPECT_EQ(ParseRecordDateTime(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(FormatRecordDateTime(value), FormatRecordDateTime(c.value)) << c.text;
    }
  }
}

// ---- the operations on a good file ----

TEST_F(RecordStoreTest, RoomKeysWithQuotesSemicolonsAndChineseAreKeptAsGiven) {
  Create();
  // The keys carry quotes and SQL text on purpose. If one were pasted into a statement instead of
  // bound to it, the statement would fail or change the table, and the row count at the end would
  // be off.
  TDoorlockRecordManager store(db);
  const std::vector<std::string> keys = {"000101", "O'Brien", "1\"2", "01;drop table T_Room;--",
                                         "'); delete from T_Room; --", "东楼0101", ""};
  const TDateTime first = At(2008, 6, 19, 13, 30), second = At(2008, 6, 21, 12, 15, 30);
  for (const auto& key : keys) {
    ClearLog();
    EXPECT_EQ(store.GetLastCheckInTime(key), 0) << key;
    store.UpdateLastCheckInTime(key, first);  // no row yet: added
    EXPECT_EQ(FormatStamp(store.GetLastCheckInTime(key)), FormatStamp(first)) << key;
    // The second call finds the row made by the first and changes it. That is why the log, cleared
    // at the top of the round, holds a single "新建房间" entry.
    store.UpdateLastCheckInTime(key, second);
    EXPECT_EQ(FormatStamp(store.GetLastCheckInTime(key)), FormatStamp(second)) << key;
    EXPECT_EQ(Log(), std::vector<std::string>{"新建房间" + key});
  }
  // Seven keys, seven rows: no key was taken for another, and neither the drop nor the delete text
  // took effect.
  EXPECT_EQ(Query(db, "select count(*) from T_Room"), (Rows{{std::to_string(keys.size())}}));
  EXPECT_EQ(Query(db, "select RoomNo from T_Room where RoomNo like '东楼%'"), (Rows{{"东楼0101"}}));
}

// Unlike UpdateLastCheckInTime, AddRoom does not look for an existing row: the same key twice
// gives two rows and two log entries.
TEST_F(RecordStoreTest, AddRoomAlwaysInsertsAndLogsTheKey) {
  Create();
  TDoorlockRecordManager store(db);
  store.AddRoom("000101", At(2008, 6, 19, 13, 30));
  store.AddRoom("000101", At(2008, 6, 20, 9, 0));
  EXPECT_EQ(Query(db, "select RoomNo, LastCheckInTime from T_Room order by rowid"),
            (Rows{{"000101", "2008-06-19 13:30:00.000"}, {"000101", "2008-06-20 09:00:00.000"}}));
  EXPECT_EQ(Log(), (std::vector<std::string>{"新建房间000101", "新建房间000101"}));
}

// Nothing in the table forbids two rows with one RoomNo. The lookup gives the time of the first
// row, 20 June, and not the earlier 19 June of the second. The update sets both and leaves room
// 000102 alone.
TEST_F(RecordStoreTest, DuplicateRoomRowsLookupTakesTheFirstAndUpdateChangesAll) {
  Create();
  Query(db,
        "insert into T_Room values('000101', '2008-06-20 10:00:00.000'), ('000101', '2008-06-19 10:00:00.000'),"
        " ('000102', '2008-06-18 10:00:00.000')");
  TDoorlockRecordManager store(db);
  EXPECT_EQ(FormatStamp(store.GetLastCheckInTime("000101")), "2008-06-20 10:00:00");
  store.UpdateLastCheckInTime("000101", At(2008, 7, 1, 8, 0));
  EXPECT_EQ(Query(db, "select RoomNo, LastCheckInTime from T_Room order by rowid"),
            (Rows{{"000101", "2008-07-01 08:00:00.000"},
                  {"000101", "2008-07-01 08:00:00.000"},
                  {"000102", "2008-06-18 10:00:00.000"}}));
  EXPECT_TRUE(Log().empty());  // updated, not added
}

// Both cases return 0, but they differ in the log: NULL is a normal absence and stays silent,
// while text that cannot be parsed is an error whose entry quotes the text.
TEST_F(RecordStoreTest, NullOrUnreadableCheckInTimeCountsAsNoRecord) {
  Create();
  Query(db, "insert into T_Room values('N', NULL), ('X', 'last tuesday')");
  TDoorlockRecordManager store(db);
  EXPECT_EQ(store.GetLastCheckInTime("N"), 0);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(store.GetLastCheckInTime("X"), 0);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(StartsWith(Log()[0], "数据库错误(GetLastCheckInTime): ")) << Log()[0];
  EXPECT_NE(Log()[0].find("last tuesday"), std::string::npos);
}

TEST_F(RecordStoreTest, IssueRecordHoldsEveryColumnReadableInTheShell) {
  Create();
  TDoorlockRecordManager store(db);
  // Check-in differs from the last check-in by 250 ms, so swapped columns would show.
  store.AddIssueCardRecord("R'1;", "0", "000101", 1, At(2008, 6, 19, 13, 30), At(2008, 6, 19, 13, 30, 0, 250),
                           At(2008, 6, 21, 12, 15), true, "张三", At(2008, 6, 19, 14, 2, 9));
  // Times of 0 are stored as the base day's text, not as NULL.
  store.AddIssueCardRecord("R2", "123", "000102", 1, 0, 0, 0, false, "", 0);
  // Query gives back text for whatever was stored, so "1" alone would not tell an integer from a
  // string. The typeof columns settle that for CardType and IsCopy.
  EXPECT_EQ(Query(db,
                  "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy,"
                  " GuestName, OpratingTime, typeof(CardType), typeof(IsCopy) from T_IssueCardRecord order by rowid"),
            (Rows{{"R'1;", "0", "000101", "1", "2008-06-19 13:30:00.000", "2008-06-19 13:30:00.250",
                   "2008-06-21 12:15:00.000", "1", "张三", "2008-06-19 14:02:09.000", "integer", "integer"},
                  {"R2", "123", "000102", "1", "1899-12-30 00:00:00.000", "1899-12-30 00:00:00.000",
                   "1899-12-30 00:00:00.000", "0", "", "1899-12-30 00:00:00.000", "integer", "integer"}}));
  EXPECT_TRUE(Log().empty());
}

// A key read asks for the stay of the card on the encoder: the latest issue of its number.
TEST_F(RecordStoreTest, LatestIssueOfACardNumberIsTheOneMadeLast) {
  Create();
  TDoorlockRecordManager store(db);
  TIssueCardRow row;
  EXPECT_FALSE(store.FindLatestIssue("2", row));
  store.AddIssueCardRecord("R1", "2", "000206", 1, 0, 0, At(2026, 12, 16, 12, 0), false, "张三", At(2026, 12, 14, 9, 0));
  store.AddIssueCardRecord("R2", "2", "000307", 1, 0, 0, At(2026, 12, 18, 11, 30), false, "李四", At(2026, 12, 15, 9, 0));
  store.AddIssueCardRecord("R3", "2", "000408", 1, 0, 0, At(2026, 12, 20, 10, 0), false, "王五", At(2026, 12, 13, 9, 0));
  // The operating time decides. R2 was made on the 15th; R3 was inserted last and has the latest
  // check-out, but was made on the 13th, so neither insert order nor check-out can be what picks
  // the row.
  ASSERT_TRUE(store.FindLatestIssue("2", row));
  EXPECT_EQ(row.RegisterId, "R2");
  EXPECT_EQ(row.RoomNo, "000307");
  EXPECT_EQ(row.GuestName, "李四");
  EXPECT_EQ(FormatRecordDateTime(row.CheckOutTime), "2026-12-18 11:30:00.000");
  // The argument is compared as a card number. Read as SQL, the condition would match every row.
  EXPECT_FALSE(store.FindLatestIssue("'2' or 1=1", row));
  EXPECT_TRUE(Log().empty());
}

// Keys by serial: a store made before they were kept gets their table when
// opened, its own two tables untouched; a serial's keys come latest first;
// a room's keys are those still valid.
TEST_F(RecordStoreTest, KeysAreKeptBySerialBesideTheTablesAsTheyWere) {
  // Client.db as an earlier release made it: the two tables only, one room in it.
  WriteAll(db, "");
  // Query cannot create a file, so the empty one has to exist first; SQLite takes a file of 0
  // bytes as an empty database.
  Query(db, "create table T_Room (RoomNo text, LastCheckInTime text); create table T_IssueCardRecord (RegisterId "
            "text, CardNo text, RoomNo text, CardType integer, LastCheckInTime text, CheckInTime text, CheckOutTime "
            "text, IsCopy integer, GuestName text, OpratingTime text); insert into T_Room values ('000206', "
            "'2026-12-16 14:00:00.000')");
  TDoorlockRecordManager store(db);
  // Opening is what adds T_CardKey to the older file. T_Room has to keep its columns, as checked
  // just below.
  ASSERT_TRUE(store.Open());
  EXPECT_EQ(Query(db, "select group_concat(name, ' ') from pragma_table_info('T_CardKey')"),
            (Rows{{"Serial RoomNo RegisterId GuestName CheckInTime CheckOutTime IsCopy Confirmed OpratingTime"}}));
  EXPECT_EQ(Query(db, "select group_concat(name, ' ') from pragma_table_info('T_Room')"),
            (Rows{{"RoomNo LastCheckInTime"}}));

  const auto key = [](const std::string& serial, const std::string& room, TDateTime in, TDateTime out, TDateTime made) {
    TCardKeyRow k;
    k.Serial = serial;
    k.RoomNo = room;
    k.RegisterId = "R" + serial;
    k.GuestName = "张三";
    k.CheckInTime = in;
    k.CheckOutTime = out;
    k.OpratingTime = made;
    return k;
  };
  // The moment at which the room's keys are judged. Of the keys for 000206 below, those ending on
  // the 18th and the 20th are still valid, and the one ending on the 12th is not.
  const TDateTime now = At(2026, 12, 17, 9, 0);
  store.AddCardKey(key("000007", "000206", At(2026, 12, 16, 14, 1), At(2026, 12, 18, 12, 0), At(2026, 12, 16, 9, 0)));
  store.AddCardKey(key("000007", "000808", At(2026, 12, 17, 8, 0), At(2026, 12, 19, 12, 0), At(2026, 12, 17, 8, 0)));
  store.AddCardKey(key("000106", "000206", At(2026, 12, 10, 14, 0), At(2026, 12, 12, 12, 0), At(2026, 12, 10, 9, 0)));
  TCardKeyRow unconfirmed = key("000200", "000206", At(2026, 12, 17, 9, 0), At(2026, 12, 20, 12, 0), now);
  // Confirmed is left alone in the other keys, and the check on found[0] shows that it is true by
  // default.
  unconfirmed.Confirmed = false;
  store.AddCardKey(unconfirmed);

  std::vector<TCardKeyRow> found;
  ASSERT_TRUE(store.FindCardKeys("000007", found));
  ASSERT_EQ(found.size(), 2u);
  // Ordered by when the key was made: the one of the 17th at 08:00 comes before the one of the
  // 16th at 09:00.
  EXPECT_EQ(found[0].RoomNo, "000808");  // the serial's latest key first
  EXPECT_EQ(found[1].RoomNo, "000206");
  EXPECT_EQ(found[0].GuestName, "张三");
  EXPECT_EQ(FormatRecordDateTime(found[0].CheckInTime), "2026-12-17 08:00:00.000");
  EXPECT_TRUE(found[0].Confirmed);
  ASSERT_TRUE(store.FindCardKeys("000200", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].Confirmed);
  // True means that the search could be done, not that something was found. The list still holds a
  // row from the previous search, so its being empty shows that the call clears it.
  ASSERT_TRUE(store.FindCardKeys("' or 1=1 --", found));
  EXPECT_TRUE(found.empty());

  // The room's keys still valid, in the order they were made; the one that ended on the 12th is left out.
  std::vector<TCardKeyRow> keys;
  // Serial 000007 appears once, because its other key is for room 000808. The unconfirmed key
  // counts too, although its stay begins exactly at the given moment.
  ASSERT_TRUE(store.RoomKeys("000206", now, keys));
  std::vector<std::string> serials;
  for (const TCardKeyRow& k : keys) serials.push_back(k.Serial);
  EXPECT_EQ(serials, (std::vector<std::string>{"000007", "000200"}));
  EXPECT_TRUE(Log().empty());
}

// A key read weighs every issue of the card's number: all of them, latest first.
TEST_F(RecordStoreTest, IssuesOfACardNumberComeLatestFirst) {
  Create();
  TDoorlockRecordManager store(db);
  // Starts with one blank row, so the empty result below proves that the call clears the list
  // rather than adding to it.
  std::vector<TIssueCardRow> rows{{}};
  ASSERT_TRUE(store.FindIssues("2", rows));
  EXPECT_TRUE(rows.empty());
  store.AddIssueCardRecord("R1", "2", "000206", 1, 0, 0, At(2026, 12, 16, 12, 0), false, "张三", At(2026, 12, 14, 9, 0));
  store.AddIssueCardRecord("R2", "2", "000307", 1, 0, 0, At(2026, 12, 18, 11, 30), false, "李四", At(2026, 12, 15, 9, 0));
  // Same room and time as R2 but another card number, so it must not turn up among the issues of
  // card 2.
  store.AddIssueCardRecord("R9", "0", "000307", 1, 0, 0, At(2026, 12, 18, 11, 30), false, "", At(2026, 12, 15, 9, 0));
  ASSERT_TRUE(store.FindIssues("2", rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].RegisterId, "R2");
  EXPECT_EQ(rows[0].RoomNo, "000307");
  EXPECT_EQ(rows[0].GuestName, "李四");
  EXPECT_EQ(FormatRecordDateTime(rows[0].CheckOutTime), "2026-12-18 11:30:00.000");
  EXPECT_EQ(rows[1].RegisterId, "R1");
  ASSERT_TRUE(store.FindIssues("'2' or 1=1", rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(RecordStoreTest, SeveralThreadsAtOnceLoseNothing) {
  Create();
  TDoorlockRecordManager store(db);
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> mismatches{0};
  {
    // The threads share one store, but each has a room to itself, so a read right after its own
    // write must give that same time. Leaving the block joins them, and the counts are taken after
    // that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string room = "room" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          // Thread number as the hour and round as the day: thread 2 in round 4 writes 5 June,
          // 02:00. A time that strayed in from another thread or round would be noticed.
          const TDateTime when = At(2008, 6, 1 + i, t, 0);
          store.UpdateLastCheckInTime(room, when);
          if (FormatStamp(store.GetLastCheckInTime(room)) != FormatStamp(when)) ++mismatches;
          store.AddIssueCardRecord("R", std::to_string(i), room, 1, when, when, when, false, "", when);
        }
      });
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Query(db, "select count(*), count(distinct RoomNo) from T_Room"),
            (Rows{{std::to_string(kThreads), std::to_string(kThreads)}}));
  // 6 threads of 15 rounds make 90 issue rows. A write lost to a lock conflict would lower this
  // count and add an error to the log.
  EXPECT_EQ(Query(db, "select count(*) from T_IssueCardRecord"), (Rows{{std::to_string(kThreads * kRounds)}}));
  EXPECT_EQ(Log().size(), static_cast<size_t>(kThreads));  // one "新建房间" a room, no errors
}

TEST_F(RecordStoreTest, CopiesOfANewRoomCutAtOnceAgreeOnOneCheckInTime) {
  Create();
  TDoorlockRecordManager store(db);
  constexpr int kThreads = 4, kRooms = 20;
  // One slot for each thread and room, sized beforehand, so the threads write side by side without
  // a lock.
  std::vector<std::vector<TDateTime>> got(kThreads, std::vector<TDateTime>(kRooms));
  {
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRooms; ++i) {
          // Lets the four threads go at the same moment for the same new room. Without it, one
          // would usually have added the row before the others looked.
          start.arrive_and_wait();
          // Each thread offers a different time, its number being the hour. They can agree only if
          // one adds the room and the rest get the time that is stored.
          got[t][i] = store.LastCheckInTimeOrAddRoom("copy" + std::to_string(i), At(2008, 6, 19, t, i));
          // A first card of a new room beside copies of it: still one row.
          start.arrive_and_wait();
          const std::string first = "first" + std::to_string(i);
          // Thread 0 sets the time while the others look up or add the same room. Both calls have
          // to make their check and insert as one step, or the room would end up with two rows.
          if (t == 0) store.UpdateLastCheckInTime(first, At(2008, 7, 1, 9, i));
          else store.LastCheckInTimeOrAddRoom(first, At(2008, 6, 19, t, i));
        }
      });
  }
  for (int i = 0; i < kRooms; ++i)
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][i], got[0][i]) << "room copy" << i;
  // 20 rooms from each half of the round, 40 in all, with no room number twice.
  EXPECT_EQ(Query(db, "select count(*), count(distinct RoomNo) from T_Room"),
            (Rows{{std::to_string(2 * kRooms), std::to_string(2 * kRooms)}}));
}

// ---- files that are not there, not a database, or not writable ----

struct BadFile {
  const char* name;
  // Puts the unusable file, or nothing at all, at the given path, which is free when this is
  // called.
  std::function<void(const std::string& path)> make;
  bool opens;  // whether the trouble shows only when the tables are used
};

// Overwrites the bytes from `from` up to but not including `to`, cut off at the file's end, so the
// size stays the same and SIZE_MAX means to the end. The assertion guards against damaging nothing
// in a file shorter than expected.
void Damage(const std::string& path, size_t from, size_t to) {
  std::string bytes = ReadAll(path);
  ASSERT_GT(bytes.size(), from);
  for (size_t i = from; i < std::min(to, bytes.size()); ++i) bytes[i] = '\xAB';
  WriteAll(path, bytes);
}

// CreateRecordDatabase takes a folder and picks the file name itself, so the path given here must
// end in Client.db for the insert to find the file.
void MakeDatabaseWithRooms(const std::string& path) {
  std::string message;
  ASSERT_EQ(CreateRecordDatabase(std::filesystem::path(path).parent_path().string(), message), 0) << message;
  Query(path, "insert into T_Room values('000101', '2008-06-19 13:30:00.000')");
}

TEST_F(RecordStoreTest, UnusableFilesLogOneLinePerOperationAndAreLeftAlone) {
  const BadFile cases[] = {
      {"missing", [](const std::string&) {}, false},
      {"text file", [](const std::string& p) { WriteAll(p, std::string(5000, 'x') + "\nroom;card\n"); }, false},
      {"damaged first page",
       [](const std::string& p) {
         MakeDatabaseWithRooms(p);
         // Spares the 100-byte SQLite header, so the file still passes for a database, but its
         // schema on the first page is unreadable and opening fails at once.
         Damage(p, 100, 4096);
       },
       false},
      {"damaged tables",
       [](const std::string& p) {
         MakeDatabaseWithRooms(p);
         // Leaves the first page of 4096 bytes whole, so the schema can be read and Open succeeds.
         // The rows lie on later pages, and so the operations are what fails.
         Damage(p, 4096, SIZE_MAX);
       },
       true},
      {"empty file, no tables", [](const std::string& p) { WriteAll(p, ""); }, false},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db);
    c.make(db);
    const bool existed = std::filesystem::exists(db);
    // The contents to compare with afterwards; a folder or a missing file has none to read.
    const std::string before = std::filesystem::is_regular_file(db) ? ReadAll(db) : "";
    ClearLog();

    TDoorlockRecordManager store(db);
    // Open has to look at the tables itself to fail here. Opening a SQLite file by itself reads
    // little of it and would accept text or an empty file.
    EXPECT_EQ(store.Open(), c.opens);
    EXPECT_EQ(Log().size(), c.opens ? 0u : 1u);
    ClearLog();
    EXPECT_EQ(store.GetLastCheckInTime("000101"), 0);
    store.UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));
    store.AddRoom("000101", At(2008, 6, 19, 13, 30));
    store.AddIssueCardRecord("R", "0", "000101", 1, 0, 0, 0, false, "", 0);
    const auto lines = Log();
    // Four operations, four lines in the order of the calls: a failed operation neither logs twice
    // nor keeps the next one from trying again.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(StartsWith(lines[0], "数据库错误(GetLastCheckInTime): ")) << lines[0];
    EXPECT_TRUE(StartsWith(lines[1], "数据库错误(UpdateLastCheckInTime): ")) << lines[1];
    EXPECT_TRUE(StartsWith(lines[2], "数据库错误(AddRoom): ")) << lines[2];
    EXPECT_TRUE(StartsWith(lines[3], "数据库错误(AddIssueCardRecord): ")) << lines[3];

    EXPECT_EQ(std::filesystem::exists(db), existed);
    if (std::filesystem::is_regular_file(db)) {
      EXPECT_EQ(ReadAll(db), before);
    }
    // A journal left beside the file would be taken by SQLite as an interrupted write to be rolled
    // back.
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
  }
}

TEST_F(RecordStoreTest, MissingFileGivesTheReasonAndIsUsedOnceItAppears) {
  TDoorlockRecordManager store(db);
  EXPECT_FALSE(store.Open());
  ASSERT_EQ(Log().size(), 1u);
  // SQLite's own message does not say why the file could not be opened, so the system's reason in
  // brackets is part of what is expected.
  EXPECT_EQ(Log()[0], "数据库错误(Open): " + db + ": unable to open database file (No such file or directory)");
  EXPECT_FALSE(std::filesystem::exists(db));

  Create();  // the staff run quarvel --init-db while the service runs
  ClearLog();
  // No second Open: an operation on a store without a connection tries to connect by itself.
  store.UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));
  EXPECT_TRUE(store.Connected());
  EXPECT_EQ(FormatStamp(store.GetLastCheckInTime("000101")), "2008-06-19 13:30:00");
  EXPECT_EQ(Log(), std::vector<std::string>{"新建房间000101"});
}

TEST_F(RecordStoreTest, FileDeletedWhileRunningIsNotWrittenInSecretNorRecreated) {
  Create();
  TDoorlockRecordManager store(db);
  ASSERT_TRUE(store.Open());
  store.AddRoom("000101", At(2008, 6, 19, 13, 30));
  // On a POSIX system the open connection would still work on the unlinked file, and writes would
  // vanish with it. The store therefore has to notice that the name is gone.
  std::filesystem::remove(db);
  ClearLog();

  EXPECT_EQ(store.GetLastCheckInTime("000101"), 0);
  store.AddIssueCardRecord("R", "5", "000101", 1, 0, 0, 0, false, "", 0);
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("unable to open database file"), std::string::npos) << lines[1];
  EXPECT_FALSE(std::filesystem::exists(db));

  // A new file under the name is the one used from then on.
  Create();
  // The store must drop its old connection and open the new file; room 000101 went with the old
  // one, so 000202 stands alone.
  store.AddRoom("000202", At(2008, 6, 20, 9, 0));
  EXPECT_EQ(Query(db, "select RoomNo from T_Room"), (Rows{{"000202"}}));
}

// Runs `body` in a child process that file permissions apply to (root drops to
// nobody) and gives its exit status.
int RunUnprivileged(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups go first, then the group id, then the user id, since after setuid the process may no
    // longer change the others. Status 100 marks a failed drop, so the body is not run with root's
    // rights, which ignore file modes.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // _exit skips static destructors and exit handlers, and the fixture copied by fork is not torn
    // down, so the child does not clean up what the parent still uses.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus its number, as in a shell: SIGSEGV, 11 on Linux,
  // reads as 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RecordStoreTest, ReadOnlyFileIsReadAndEveryWriteLogsItsError) {
  Create();
  Query(db, "insert into T_Room values('000101', '2008-06-19 13:30:00.000')");
  std::filesystem::permissions(db, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read);
  // The unprivileged child must reach the database and write its log in this folder. It also makes
  // the file's own mode the reason that writes fail, not the folder's.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
  const std::string before = ReadAll(db);

  const int status = RunUnprivileged([&] {
    TDoorlockRecordManager store(db);
    // The child's memory is its own, so what it read reaches the parent through the log file, as
    // the first of the four lines checked below.
    WriteLine("read " + FormatStamp(store.GetLastCheckInTime("000101")));
    store.UpdateLastCheckInTime("000101", At(2008, 7, 1, 8, 0));
    store.AddRoom("000102", At(2008, 7, 1, 8, 0));
    store.AddIssueCardRecord("R", "5", "000101", 1, 0, 0, 0, false, "", 0);
    return 0;
  });
  ASSERT_EQ(status, 0);
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "read 2008-06-19 13:30:00");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("attempt to write a readonly database"), std::string::npos) << lines[i];
  EXPECT_EQ(ReadAll(db), before);
}

// ---- another process holding the write lock ----

// A process that holds the write lock of a database file from construction
// until it has slept `hold`, or until it is destroyed.
class LockHolder {
 public:
  LockHolder(const std::string& file, std::chrono::milliseconds hold) {
    // The child sends one byte through this pipe once it has the lock, so the constructor returns
    // no earlier than that and the test needs no guessed delay.
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      sqlite3* db = nullptr;
      // The child opens a connection of its own, since a SQLite connection must not be carried
      // across a fork. "begin immediate" takes the write lock right away, where a plain begin
      // would wait for the first write.
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, "begin immediate; insert into T_Room values('holder', NULL)", nullptr, nullptr,
                       nullptr) != SQLITE_OK)
        _exit(1);
      (void)!write(ready[1], "x", 1);
      std::this_thread::sleep_for(hold);
      // Status 0 means committed, 2 that the commit failed; 1 above means that the lock was not
      // obtained.
      _exit(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2);
    }
    // The parent has to close its copy of the write end. Otherwise a child that exits without
    // sending its byte would leave the read below waiting forever instead of ending with 0 bytes.
    close(ready[1]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    // Killing the process drops its lock, and the unfinished transaction is rolled back. waitpid
    // then reaps it, so no zombie is left. A pid of 0 or less is skipped above, because kill would
    // take it for a whole group of processes.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same process a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Locked() const { return locked_; }
  // Exit status once it committed and ended.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells the destructor that the process is already reaped; its number may by then belong to
    // another one.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(RecordStoreTest, WriteLockHeldBrieflyIsWaitedFor) {
  Create();
  LockHolder holder(db, 300ms);
  ASSERT_TRUE(holder.Locked());
  // Willing to wait 10 s for a lock that is given up after about 300 ms, so the write should
  // succeed even on a slow machine.
  TDoorlockRecordManager store(db, 10s);
  store.AddRoom("000101", At(2008, 6, 19, 13, 30));
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"新建房间000101"});
  // The holder's row comes first, which shows that the store's insert waited for the commit.
  EXPECT_EQ(Query(db, "select RoomNo from T_Room order by rowid"), (Rows{{"holder"}, {"000101"}}));
}

TEST_F(RecordStoreTest, WriteLockHeldTooLongIsLoggedAfterTheWaitAndReadsGoOn) {
  Create();
  Query(db, "insert into T_Room values('000101', '2008-06-19 13:30:00.000')");
  constexpr auto kWait = 200ms;
  TDoorlockRecordManager store(db, kWait);
  {
    // The hour is never slept through: the end of this block destroys the holder and kills the
    // process.
    LockHolder holder(db, 1h);
    ASSERT_TRUE(holder.Locked());
    // An uncommitted write lets other connections go on reading, and they see the rows as they
    // were before it.
    EXPECT_EQ(FormatStamp(store.GetLastCheckInTime("000101")), "2008-06-19 13:30:00");
    const auto start = std::chrono::steady_clock::now();
    store.AddIssueCardRecord("R", "5", "000101", 1, 0, 0, 0, false, "", 0);
    // Measures that the wait given to the constructor was really spent; an immediate failure would
    // log the same text.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
    const auto lines = Log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "数据库错误(AddIssueCardRecord): database is locked");
  }
  // The holder is gone (its transaction rolled back with it): writing works again.
  ClearLog();
  store.AddIssueCardRecord("R", "5", "000101", 1, 0, 0, 0, false, "", 0);
  EXPECT_TRUE(Log().empty());
  // One row, from the second call: the write that failed was not kept for later. The holder's row
  // is missing from T_Room because it was rolled back.
  EXPECT_EQ(Query(db, "select count(*) from T_IssueCardRecord"), (Rows{{"1"}}));
  EXPECT_EQ(Query(db, "select count(*) from T_Room"), (Rows{{"1"}}));
}

// ---- start-up, shutdown and --init-db ----

TEST_F(RecordStoreTest, StartUpInstallsTheStoreEvenWithoutAFile) {
  // The store is installed even though opening failed, so creating the file later is enough and
  // the service needs no restart.
  OpenRecordStore(dir.Folder());
  ASSERT_NE(DoorlockRecordManager, nullptr);
  EXPECT_EQ(&RecordStore(), DoorlockRecordManager);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(StartsWith(Log()[0], "数据库错误(Open): " + db + ": ")) << Log()[0];

  Create();
  RecordStore().UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));
  EXPECT_EQ(FormatStamp(RecordStore().GetLastCheckInTime("000101")), "2008-06-19 13:30:00");

  CloseRecordStore();
  EXPECT_EQ(DoorlockRecordManager, nullptr);
  // After closing, RecordStore() still gives an object that can be called, though the global
  // pointer is null.
  EXPECT_EQ(RecordStore().GetLastCheckInTime("000101"), 0);  // the do-nothing store
}

TEST_F(RecordStoreTest, InitDbCreatesBothTablesWithTheirColumns) {
  std::string message;
  ASSERT_EQ(CreateRecordDatabase(dir.Folder(), message), 0);
  // The message names the full path, so whoever runs the command sees which file was made.
  EXPECT_NE(message.find(db), std::string::npos) << message;
  EXPECT_EQ(Query(db, "select group_concat(name, ' ') from pragma_table_info('T_Room')"),
            (Rows{{"RoomNo LastCheckInTime"}}));
  EXPECT_EQ(Query(db, "select group_concat(name, ' ') from pragma_table_info('T_IssueCardRecord')"),
            (Rows{{"RegisterId CardNo RoomNo CardType LastCheckInTime CheckInTime CheckOutTime IsCopy GuestName "
                   "OpratingTime"}}));
  EXPECT_EQ(Query(db, "select count(*) from T_Room"), (Rows{{"0"}}));
}

// A 0-byte Client.db (a touch, a copy that failed) or a database made empty
// elsewhere gets the tables; anything else is left exactly as it is: a store
// already made, a link, and, with why and what to do, a file that is not a
// database or a database of something else.
TEST_F(RecordStoreTest, InitDbFillsAnEmptyDatabaseAndLeavesAnythingElseWithTheReason) {
  // Status 0 means that the tables were created, 1 that something was there and was kept. `remedy`
  // marks the two cases whose message also advises moving the file away; a store already made and
  // a link get no such advice.
  const struct {
    const char* name;
    std::function<void()> make;
    int status;
    const char* says;
    bool remedy = false;
  } cases[] = {
      {"database with rows", [&] { MakeDatabaseWithRooms(db); }, 1, "already exists with the tables"},
      {"dangling link", [&] { std::filesystem::create_symlink(dir.File("elsewhere.db"), db); }, 1,
       "already exists and is not a file"},
      {"0-byte file", [&] { WriteAll(db, ""); }, 0, "created the tables T_Room and T_IssueCardRecord in the empty"},
      {"database without schema", [&] {
         WriteAll(db, "");
         // Setting user_version makes SQLite write its first page, so the file is no longer 0
         // bytes long but still has no tables.
         Query(db, "pragma user_version = 7");
       },
       0, "in the empty database"},
      {"not a database", [&] { WriteAll(db, std::string(4096, 'x')); }, 1, "cannot be read as a database", true},
      {"another program's database", [&] {
         WriteAll(db, "");
         Query(db, "create table guests (name text)");
       },
       1, "a database without the tables T_Room and T_IssueCardRecord", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself and not what it points to, and does nothing when there is no file
    // yet.
    std::filesystem::remove_all(db);
    c.make();
    const std::string before = ReadAll(db);
    std::string message;
    EXPECT_EQ(CreateRecordDatabase(dir.Folder(), message), c.status) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find(db), std::string::npos) << message;
    if (c.status == 0) {
      EXPECT_EQ(Query(db, "select count(*) from T_Room union all select count(*) from T_IssueCardRecord"),
                (Rows{{"0"}, {"0"}}));
    } else {
      EXPECT_NE(message.find("it was left as it is"), std::string::npos) << message;
      // Checked in both directions: the advice must be there where `remedy` is set and absent
      // where it is not.
      EXPECT_EQ(message.find("move the file away") != std::string::npos, c.remedy) << message;
      EXPECT_EQ(ReadAll(db), before);
    }
    // Creating a database through the dangling link would have made its target.
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere.db")));
  }
}

// At start, a store without its tables is not used: said with what to do, to
// the operator when the options need the store, and by every operation.
TEST_F(RecordStoreTest, AStoreWithoutItsTablesIsNamedWithTheRemedyNotNoSuchTable) {
  // Lives on the stack while the global points to it, so SysOption is set back to null before the
  // first assertion that could leave the test early.
  TSysOption options(dir.File("Option.ini"));
  SysOption = &options;
  // With this option on, start-up adds a line for the operator to the one from Open. The later
  // operation makes the third.
  options.SaveDoorlockRecord = true;
  WriteAll(db, "");
  OpenRecordStore(dir.Folder());
  RecordStore().AddIssueCardRecord("R", "1", "000101", 1, 0, 0, 0, false, "", 0);
  CloseRecordStore();
  SysOption = nullptr;
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 3u);
  const std::string missing = db + ": the tables T_Room and T_IssueCardRecord are not there (an empty database: "
                                   "quarvel --init-db creates them)";
  EXPECT_EQ(lines[0], "数据库错误(Open): " + missing);
  EXPECT_TRUE(StartsWith(lines[1], "记录库 " + db + " 无法打开，")) << lines[1];
  EXPECT_NE(lines[1].find("运行 quarvel --init-db 在其中建表"), std::string::npos) << lines[1];
  // The operation repeats the reason found at opening. Without the store's own check SQLite would
  // answer "no such table", which does not tell the staff what to do.
  EXPECT_EQ(lines[2], "数据库错误(AddIssueCardRecord): " + missing);
  EXPECT_EQ(ReadAll(db), "");  // nothing was written into it
}

TEST_F(RecordStoreTest, InitDbInAMissingFolderFailsAndLeavesNothing) {
  std::string message;
  // Status 2 is a failure to create, apart from 1 for something already there. The missing folder
  // is not made either, so a mistyped path leaves no trace.
  EXPECT_EQ(CreateRecordDatabase(dir.File("nowhere"), message), 2);
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
}

}  // namespace
