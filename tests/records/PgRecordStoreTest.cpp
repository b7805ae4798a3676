#include "PgRecordStoreUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include "GlobalUnit.h"
#include "LogCapture.h"
#include "PgCluster.h"
#include "RecordStoreUnit.h"
#include "RecordTextUnit.h"
#include "TcpProxy.h"

namespace {

using namespace std::chrono_literals;

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// Every form the desk's password takes in a connection string or a message.
const std::vector<std::string> kPasswordForms = {kDeskPassword, "Pw-9f3kQ\\'x z7", "Pw-9f3kQ'x%20z7", "9f3kQ"};

void ExpectNoPassword(const std::string& text) {
  for (const auto& form : kPasswordForms) EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << text;
}

// A server behind a firewall that drops packets, as far as a client can tell:
// connections are taken and never answered. Counts them.
class Tarpit {
 public:
  explicit Tarpit(int port = 0) {
    listen_ = ListenLoopback(port, 64, port_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd pfd{listen_, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
  }
  ~Tarpit() {
    thread_.request_stop();
    thread_.join();
    for (int fd : held_) close(fd);
    close(listen_);
  }
  int Port() const { return port_; }
  size_t Taken() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<int> held_;
  std::jthread thread_;
};

TEST(MaskConnectionString, HidesEveryPasswordAndKeepsTheRest) {
  const struct {
    const char* conninfo;
    const char* masked;
  } cases[] = {
      {"postgresql://desk:s3cr%40t@db1:5432/hotel?sslmode=require",
       "postgresql://desk:***@db1:5432/hotel?sslmode=require"},
      {"postgres://desk@db1/hotel?password=s3cret&sslmode=verify-full",
       "postgres://desk@db1/hotel?password=***&sslmode=verify-full"},
      {"postgresql://db1,db2/hotel?target_session_attrs=read-write",
       "postgresql://db1,db2/hotel?target_session_attrs=read-write"},
      {"host=db1 user=desk password='a b\\'c' dbname=hotel", "host=db1 user=desk password=*** dbname=hotel"},
      {"host=db1 password = plain\\ text dbname=hotel sslmode=require",
       "host=db1 password = *** dbname=hotel sslmode=require"},
      {"host=db1 dbname=hotel passfile=/etc/quarvel/pgpass", "host=db1 dbname=hotel passfile=/etc/quarvel/pgpass"},
      // The client key's passphrase, in both forms.
      {"host=db1 sslkey=/etc/quarvel/desk.key sslpassword=K3y-pass sslmode=verify-full",
       "host=db1 sslkey=/etc/quarvel/desk.key sslpassword=*** sslmode=verify-full"},
      {"postgresql://desk@db1/hotel?sslpassword=K3y-pass&sslmode=verify-full",
       "postgresql://desk@db1/hotel?sslpassword=***&sslmode=verify-full"},
      // libpq decodes the key names of the query too.
      {"postgresql://desk@db1/hotel?pass%77ord=s3cret", "postgresql://desk@db1/hotel?pass%77ord=***"},
      {"postgresql://desk@db1/hotel?%73slpassword=K3y", "postgresql://desk@db1/hotel?%73slpassword=***"},
      // A base64 password without '/' reads as written.
      {"postgresql://u:Zx9Yq+Base64==@db/q", "postgresql://u:***@db/q"},
      // A database name alone.
      {"hotel", "hotel"},
      // Not readable as libpq reads it, or read otherwise than written (libpq
      // would take a piece of the password for the host or the database):
      // nothing of it is shown.
      {"host=db1 password=se cret dbname=hotel", kUnreadableConnectionString},
      {"postgresql://u:Zx9/Yq+Base64==@db/q", kUnreadableConnectionString},
      {"postgresql://u:p@ss@db/q", kUnreadableConnectionString},
      {"postgresql://desk:Pw%zz@db1/hotel", kUnreadableConnectionString},
      {"postgresql://desk@db1/hotel?password=Zx9Yq==", kUnreadableConnectionString},
      {"host=db1 Password=s3cret", kUnreadableConnectionString},
      {"host=db1 password='s3cret dbname=hotel", kUnreadableConnectionString},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnectionString(c.conninfo), c.masked) << c.conninfo;
}

// A database of the test's own on the cluster, the desk's connection string
// for it, and the log installed.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = std::string("q_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    db = FreshDatabase(name.substr(0, 60));
    ASSERT_FALSE(db.empty()) << "no database on the test cluster";
    conninfo = DeskConninfo(db);
  }
  void CreateTables() {
    std::string message;
    ASSERT_EQ(CreatePgRecordTables(conninfo, message), 0) << message;
  }
  PgRows Query(const std::string& sql) {
    PgAdmin admin(db);
    admin.Exec("set datestyle to ISO");
    PgRows rows = admin.Query(sql);
    EXPECT_TRUE(admin.Error().empty()) << admin.Error();
    return rows;
  }
  std::vector<std::string> Log() const { return log.Entries(); }

  TempDir dir;
  LogCapture log{dir};
  std::string db, conninfo;
};

TEST_F(PgStoreTest, InitDbCreatesTheTablesOfClientDbOnceAndLeavesThemAloneAfterwards) {
  std::string message;
  ASSERT_EQ(CreatePgRecordTables(conninfo, message), 0) << message;
  ExpectNoPassword(message);
  const auto columns = [&](const char* table) {
    return Query(std::string("select string_agg(column_name || ' ' || data_type, ', ' order by ordinal_position)"
                             " from information_schema.columns where table_name = '") +
                 table + "'");
  };
  // The names of Client.db, folded as PostgreSQL folds the staff's unquoted names.
  EXPECT_EQ(columns("t_room"), (PgRows{{"roomno text, lastcheckintime timestamp without time zone"}}));
  EXPECT_EQ(columns("t_issuecardrecord"),
            (PgRows{{"registerid text, cardno text, roomno text, cardtype integer, "
                     "lastcheckintime timestamp without time zone, checkintime timestamp without time zone, "
                     "checkouttime timestamp without time zone, iscopy boolean, guestname text, "
                     "opratingtime timestamp without time zone"}}));

  Query("insert into T_Room values ('000101', '2008-06-19 13:30')");
  EXPECT_EQ(CreatePgRecordTables(conninfo, message), 1);
  EXPECT_NE(message.find("already exists"), std::string::npos) << message;
  EXPECT_EQ(Query("select RoomNo, LastCheckInTime from T_Room"), (PgRows{{"000101", "2008-06-19 13:30:00"}}));
  // Only one of the two is there: still nothing is touched.
  Query("drop table T_IssueCardRecord");
  EXPECT_EQ(CreatePgRecordTables(conninfo, message), 1);
  EXPECT_EQ(Query("select to_regclass('t_issuecardrecord') is null"), (PgRows{{"t"}}));
}

TEST_F(PgStoreTest, OperationsBindEveryValueAndKeepLocalTimes) {
  CreateTables();
  TPgRecordStore store(conninfo);
  ASSERT_TRUE(store.Open());
  const std::vector<std::string> keys = {"000101", "O'Brien", "1\"2", "'); delete from T_Room; --", "东楼0101", ""};
  const TDateTime first = At(2008, 6, 19, 13, 30), second = At(2008, 6, 21, 12, 15, 30, 250);
  for (const auto& key : keys) {
    log.Clear();
    EXPECT_EQ(store.GetLastCheckInTime(key), 0) << key;
    store.UpdateLastCheckInTime(key, first);  // no row yet: added
    EXPECT_EQ(FormatRecordDateTime(store.GetLastCheckInTime(key)), FormatRecordDateTime(first)) << key;
    store.UpdateLastCheckInTime(key, second);
    EXPECT_EQ(FormatRecordDateTime(store.LastCheckInTimeOrAddRoom(key, first)), FormatRecordDateTime(second)) << key;
    EXPECT_EQ(Log(), std::vector<std::string>{"新建房间" + key});
  }
  EXPECT_EQ(Query("select count(*), count(distinct RoomNo) from T_Room"),
            (PgRows{{std::to_string(keys.size()), std::to_string(keys.size())}}));
  // Written as the local wall-clock time, whatever the session's time zone.
  EXPECT_EQ(Query("set timezone to 'Asia/Shanghai'; select LastCheckInTime from T_Room where RoomNo = '东楼0101'"),
            (PgRows{{"2008-06-21 12:15:30.25"}}));

  log.Clear();
  EXPECT_EQ(FormatRecordDateTime(store.LastCheckInTimeOrAddRoom("000909", first)), FormatRecordDateTime(first));
  EXPECT_EQ(Log(), std::vector<std::string>{"新建房间000909"});

  store.AddIssueCardRecord("R'1;", "0", "000101", 1, first, second, At(2008, 6, 21, 12, 15), true, "张三",
                           At(2008, 6, 19, 14, 2, 9));
  EXPECT_EQ(Query("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy,"
                  " GuestName, OpratingTime from T_IssueCardRecord"),
            (PgRows{{"R'1;", "0", "000101", "1", "2008-06-19 13:30:00", "2008-06-21 12:15:30.25",
                     "2008-06-21 12:15:00", "t", "张三", "2008-06-19 14:02:09"}}));
}

// Keys by serial on the shared server: a store made before they were kept
// gets their table on connecting; a serial's keys come latest first; a
// room's keys are those still valid.
TEST_F(PgStoreTest, KeysAreKeptBySerialAndAnOlderStoreGetsTheirTable) {
  CreateTables();
  Query("drop table T_CardKey");  // as an earlier release made the store
  TPgRecordStore store(conninfo);
  ASSERT_TRUE(store.Open());
  EXPECT_EQ(Query("select to_regclass('t_cardkey') is not null"), (PgRows{{"t"}}));
  const auto key = [](const std::string& serial, const std::string& room, TDateTime in, TDateTime out, TDateTime made) {
    TCardKeyRow k;
    k.Serial = serial;
    k.RoomNo = room;
    k.RegisterId = "R'" + serial;
    k.GuestName = "张三";
    k.CheckInTime = in;
    k.CheckOutTime = out;
    k.OpratingTime = made;
    return k;
  };
  store.UpdateLastCheckInTime("000206", At(2026, 12, 16, 14, 0));
  store.AddCardKey(key("000007", "000206", At(2026, 12, 16, 14, 1), At(2026, 12, 18, 12, 0), At(2026, 12, 16, 9, 0)));
  TCardKeyRow later = key("000007", "000808", At(2026, 12, 17, 8, 0), At(2026, 12, 19, 12, 0), At(2026, 12, 17, 8, 0));
  later.Confirmed = false;
  store.AddCardKey(later);
  store.AddCardKey(key("000106", "000206", At(2026, 12, 10, 14, 0), At(2026, 12, 12, 12, 0), At(2026, 12, 10, 9, 0)));

  std::vector<TCardKeyRow> found;
  ASSERT_TRUE(store.FindCardKeys("000007", found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].RoomNo, "000808");  // the serial's latest key first
  EXPECT_EQ(found[0].RegisterId, "R'000007");
  EXPECT_FALSE(found[0].Confirmed);
  EXPECT_EQ(FormatRecordDateTime(found[0].CheckOutTime), "2026-12-19 12:00:00.000");
  ASSERT_TRUE(store.FindCardKeys("' or 1=1 --", found));
  EXPECT_TRUE(found.empty());

  std::vector<TCardKeyRow> keys;
  ASSERT_TRUE(store.RoomKeys("000206", At(2026, 12, 17, 9, 0), keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(FormatRecordDateTime(keys[0].CheckInTime), "2026-12-16 14:01:00.000");
  for (const std::string& line : Log()) EXPECT_EQ(line.find("数据库错误"), std::string::npos) << line;
}

TEST_F(PgStoreTest, LatestIssueOfACardNumberIsTheOneMadeLast) {
  CreateTables();
  TPgRecordStore store(conninfo);
  ASSERT_TRUE(store.Open());
  TIssueCardRow row;
  EXPECT_FALSE(store.FindLatestIssue("2", row));
  store.AddIssueCardRecord("R1", "2", "000206", 1, 0, 0, At(2026, 12, 16, 12, 0), false, "张三", At(2026, 12, 14, 9, 0));
  store.AddIssueCardRecord("R2", "2", "000307", 1, 0, 0, At(2026, 12, 18, 11, 30), false, "李四", At(2026, 12, 15, 9, 0));
  ASSERT_TRUE(store.FindLatestIssue("2", row));
  EXPECT_EQ(row.RegisterId, "R2");
  EXPECT_EQ(row.RoomNo, "000307");
  EXPECT_EQ(row.GuestName, "李四");
  EXPECT_EQ(FormatRecordDateTime(row.CheckOutTime), "2026-12-18 11:30:00.000");
  EXPECT_FALSE(store.FindLatestIssue("'2' or 1=1", row));
}

TEST_F(PgStoreTest, IssuesOfACardNumberComeLatestFirst) {
  CreateTables();
  TPgRecordStore store(conninfo);
  ASSERT_TRUE(store.Open());
  std::vector<TIssueCardRow> rows{{}};
  ASSERT_TRUE(store.FindIssues("2", rows));
  EXPECT_TRUE(rows.empty());
  store.AddIssueCardRecord("R1", "2", "000206", 1, 0, 0, At(2026, 12, 16, 12, 0), false, "张三", At(2026, 12, 14, 9, 0));
  store.AddIssueCardRecord("R2", "2", "000307", 1, 0, 0, At(2026, 12, 18, 11, 30), false, "李四", At(2026, 12, 15, 9, 0));
  store.AddIssueCardRecord("R9", "0", "000307", 1, 0, 0, At(2026, 12, 18, 11, 30), false, "", At(2026, 12, 15, 9, 0));
  Query("insert into T_IssueCardRecord (RegisterId, CardNo) values ('R0', '2')");  // by hand: no dates
  ASSERT_TRUE(store.FindIssues("2", rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].RegisterId, "R2");
  EXPECT_EQ(rows[0].RoomNo, "000307");
  EXPECT_EQ(rows[0].GuestName, "李四");
  EXPECT_EQ(FormatRecordDateTime(rows[0].CheckOutTime), "2026-12-18 11:30:00.000");
  EXPECT_EQ(rows[1].RegisterId, "R1");
  EXPECT_EQ(rows[2].RegisterId, "R0");  // without an operating time: last, as in Client.db
  EXPECT_EQ(rows[2].CheckOutTime, 0);
  ASSERT_TRUE(store.FindIssues("'2' or 1=1", rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(PgStoreTest, SearchFindsPagesAndCountsPerHourAsClientDbDoes) {
  CreateTables();
  TPgRecordStore store(conninfo);
  ASSERT_TRUE(store.Open());
  for (int i = 0; i < 5; ++i)
    store.AddIssueCardRecord("R" + std::to_string(i), std::to_string(10 + i), "00010" + std::to_string(i), 1, 0,
                             At(2026, 5, 1, 9, 0), At(2026, 5, 3, 12, 0), i == 4, i == 2 ? "Wang 100%" : "Guest",
                             At(2026, 5, 1, i < 3 ? 9 : 14, 10 + i));
  store.AddIssueCardRecord("R9", "99", "000201", 1, 0, 0, 0, false, "Other", At(2026, 5, 2, 8, 0));
  TIssueSearch search;
  search.From = "2026-05-01 00:00:00.000";
  search.To = "2026-05-02 00:00:00.000";
  search.Limit = 2;
  search.Offset = 2;
  TIssueSearchResult result;
  ASSERT_TRUE(store.SearchIssueRecords(search, result));
  EXPECT_EQ(result.Total, 5u);
  ASSERT_EQ(result.Rows.size(), 2u);
  EXPECT_EQ(result.Rows[0].RegisterId, "R2");  // newest first: R4 R3 | R2 R1 | R0
  EXPECT_EQ(result.Rows[0].GuestName, "Wang 100%");
  EXPECT_EQ(result.Rows[0].OpratingTime, "2026-05-01 09:12:00.000");
  EXPECT_EQ(result.Rows[0].CheckOutTime, "2026-05-03 12:00:00.000");
  EXPECT_EQ(result.Hours, (std::vector<std::pair<std::string, std::size_t>>{{"2026-05-01 09", 3}, {"2026-05-01 14", 2}}));
  TIssueSearch guest;
  guest.GuestName = "wang 100%";
  ASSERT_TRUE(store.SearchIssueRecords(guest, result));
  EXPECT_EQ(result.Total, 1u);
  guest.GuestName = "0%";  // a % is a character, not a pattern
  ASSERT_TRUE(store.SearchIssueRecords(guest, result));
  EXPECT_EQ(result.Total, 1u);
  TIssueSearch room;
  room.Room = "0002";
  ASSERT_TRUE(store.SearchIssueRecords(room, result));
  ASSERT_EQ(result.Rows.size(), 1u);
  EXPECT_EQ(result.Rows[0].CardNo, "99");
  EXPECT_TRUE(Log().empty());
}

TEST_F(PgStoreTest, RowsMadeByHandReadAsInClientDb) {
  CreateTables();
  Query("insert into T_Room values ('000101', '2008-06-20 10:00'), ('000101', '2008-06-19 10:00'), ('N', NULL)");
  TPgRecordStore store(conninfo);
  EXPECT_EQ(FormatRecordDateTime(store.GetLastCheckInTime("000101")), "2008-06-20 10:00:00.000");  // the first
  EXPECT_EQ(store.GetLastCheckInTime("N"), 0);
  store.UpdateLastCheckInTime("000101", At(2008, 7, 1, 8, 0));
  EXPECT_EQ(Query("select count(*) from T_Room where LastCheckInTime = '2008-07-01 08:00'"), (PgRows{{"2"}}));
  EXPECT_TRUE(Log().empty());
}

TEST_F(PgStoreTest, TwoDesksRacingOnNewRoomsAgreeOnOneCheckInTimeAndLoseNoRecord) {
  CreateTables();
  TPgRecordStore deskA(conninfo), deskB(conninfo);
  ASSERT_TRUE(deskA.Open());
  ASSERT_TRUE(deskB.Open());
  constexpr int kRooms = 30;
  std::barrier start(2);
  std::vector<TDateTime> gotA(kRooms), gotB(kRooms);
  const auto desk = [&](TPgRecordStore& store, std::vector<TDateTime>& got, int hour) {
    for (int i = 0; i < kRooms; ++i) {
      const std::string room = "copy" + std::to_string(i);
      start.arrive_and_wait();
      got[i] = store.LastCheckInTimeOrAddRoom(room, At(2008, 6, 19, hour, i));
      start.arrive_and_wait();
      store.UpdateLastCheckInTime("first" + std::to_string(i), At(2008, 6, 19, hour, i));
      store.AddIssueCardRecord("R", std::to_string(i), room, 1, got[i], got[i], got[i], true, "", Now());
    }
  };
  {
    std::jthread a([&] { desk(deskA, gotA, 10); });
    std::jthread b([&] { desk(deskB, gotB, 11); });
  }
  for (int i = 0; i < kRooms; ++i) EXPECT_EQ(gotA[i], gotB[i]) << "room copy" << i;
  EXPECT_EQ(Query("select count(*), count(distinct RoomNo) from T_Room"),
            (PgRows{{std::to_string(2 * kRooms), std::to_string(2 * kRooms)}}));
  EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), (PgRows{{std::to_string(2 * kRooms)}}));
  for (const auto& line : Log()) EXPECT_TRUE(StartsWith(line, "新建房间")) << line;
}

TEST_F(PgStoreTest, SessionsEndedByTheServerAreMadeAgainAtTheNextOperation) {
  CreateTables();
  TPgRecordStore store(conninfo);
  ASSERT_TRUE(store.Open());
  store.UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));

  ASSERT_TRUE(TerminateDeskSessions());
  log.Clear();
  store.AddIssueCardRecord("R1", "156", "000101", 1, 0, 0, 0, false, "", 0);
  EXPECT_EQ(Query("select CardNo from T_IssueCardRecord"), (PgRows{{"156"}}));
  ASSERT_TRUE(TerminateDeskSessions());
  EXPECT_EQ(FormatRecordDateTime(store.LastCheckInTimeOrAddRoom("000101", 0)), "2008-06-19 13:30:00.000");
  ASSERT_TRUE(TerminateDeskSessions());
  EXPECT_EQ(FormatRecordDateTime(store.GetLastCheckInTime("000101")), "2008-06-19 13:30:00.000");

  // Each loss is said once, with the server's reason; no operation failed.
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 3u) << Joined(lines);
  for (const auto& line : lines) {
    const size_t reason = line.find("连接已断开, 重新连接: ");
    ASSERT_NE(reason, std::string::npos) << line;
    EXPECT_GT(line.size(), reason + std::string("连接已断开, 重新连接: ").size() + 5) << line;
  }
  EXPECT_EQ(Query("select count(*) from T_Room"), (PgRows{{"1"}}));
}

// Operations until one lands, or the limit: a store that is away fails each
// at once until its connection in the background has come.
template <class Operation>
bool UntilItLands(Operation operation, const std::function<bool()>& landed, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    operation();
    if (landed()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(PgStoreTest, ServerAwayAtStartIsReportedAndUsedOnceItIsThere) {
  CreateTables();
  const ReservedPort down;  // held for the whole test: the server comes up there later
  const int port = down.Port();
  TPgLimits limits;
  limits.Backoff = 300ms;
  limits.BackoffMost = 600ms;
  TPgRecordStore store(DeskConninfo(db, std::to_string(port)), limits);
  EXPECT_FALSE(store.Open());
  auto lines = Log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "数据库错误(Open): host=" + PgHost() + " port=" + std::to_string(port) +
                                       " dbname=" + db + " user=desk password=***: "))
      << lines[0];
  EXPECT_NE(lines[0].find("no connection is tried for 0.3 s"), std::string::npos) << lines[0];

  const TDateTime now = At(2030, 1, 2, 3, 4);
  EXPECT_EQ(store.GetLastCheckInTime("000101"), 0);
  EXPECT_EQ(store.LastCheckInTimeOrAddRoom("000101", now), now);  // the copy falls back to now

  TcpProxy server(std::stoi(PgPort()), port);  // the server comes up
  log.Clear();
  EXPECT_TRUE(UntilItLands([&] { store.UpdateLastCheckInTime("000101", now); },
                           [&] { return Query("select count(*) from T_Room") == PgRows{{"1"}}; }));
  EXPECT_TRUE(store.Connected());
  EXPECT_EQ(Log().back(), "新建房间000101");
}

// A server that takes connections and never answers (behind a firewall that
// drops packets) costs its connect_timeout once; then the store is away, and
// every operation fails at once, said once per back-off, with one attempt at a
// time in the background.
TEST_F(PgStoreTest, ServerThatNeverAnswersHoldsNoOperationAfterTheFirst) {
  CreateTables();
  const ReservedPort reserved;  // held for the whole test: the server comes back there
  const int port = reserved.Port();
  TPgLimits limits;
  limits.Connect = 2s;
  limits.Backoff = 500ms;
  limits.BackoffMost = 1s;
  TPgRecordStore store(DeskConninfo(db, std::to_string(port)), limits);
  std::chrono::steady_clock::duration slowest{};
  {
    Tarpit tarpit(port);
    EXPECT_FALSE(store.Open());
    const auto started = std::chrono::steady_clock::now();
    int operations = 0;
    while (std::chrono::steady_clock::now() - started < 6s) {
      const auto before = std::chrono::steady_clock::now();
      store.LastCheckInTimeOrAddRoom("000101", At(2030, 1, 2, 3, 4));
      store.AddIssueCardRecord("R", "0", "000101", 1, 0, 0, 0, false, "", 0);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
      ++operations;
      std::this_thread::sleep_for(20ms);
    }
    // Each attempt waits out 2 s; within 6 s of back-offs of at most 1 s that
    // is at most three more, one at a time, however many operations came.
    EXPECT_GT(operations, 50);
    EXPECT_LE(tarpit.Taken(), 5u);
    const auto lines = Log();
    EXPECT_GE(lines.size(), 2u) << Joined(lines);
    EXPECT_LE(lines.size(), tarpit.Taken() + 1) << Joined(lines);
  }
  // A failure bound: waiting out connect_timeout takes 2 s.
  EXPECT_LT(slowest, 1500ms);

  TcpProxy server(std::stoi(PgPort()), port);  // the server is reachable again
  EXPECT_TRUE(UntilItLands([&] { store.AddIssueCardRecord("R", "9", "000101", 1, 0, 0, 0, false, "", 0); },
                           [&] { return Query("select count(*) from T_IssueCardRecord") == PgRows{{"1"}}; }));
}

TEST_F(PgStoreTest, CutNetworkEndsEachOperationWithinItsBoundAndTheStoreComesBack) {
  CreateTables();
  TcpProxy line(std::stoi(PgPort()));
  TPgLimits limits;
  limits.Connect = 2s;
  limits.Statement = 300ms;
  limits.Answer = 800ms;
  limits.Backoff = 300ms;
  limits.BackoffMost = 600ms;
  TPgRecordStore store(DeskConninfo(db, std::to_string(line.Port())), limits);
  ASSERT_TRUE(store.Open());

  line.Freeze(true);
  log.Clear();
  auto started = std::chrono::steady_clock::now();
  // Waits for its answer, takes the connection as lost, and connecting anew runs into connect_timeout.
  store.AddIssueCardRecord("R", "1", "000101", 1, 0, 0, 0, false, "", 0);
  store.AddIssueCardRecord("R", "2", "000101", 1, 0, 0, 0, false, "", 0);  // the store is away: at once
  // A failure bound only: the two waits are 0.8 s and 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  EXPECT_EQ(lines[0], "数据库错误(AddIssueCardRecord): 连接已断开, 重新连接: no answer from the server within 800 ms");
  EXPECT_TRUE(StartsWith(lines[1], "数据库错误(AddIssueCardRecord): ")) << lines[1];
  EXPECT_FALSE(store.Connected());

  line.Freeze(false);
  EXPECT_TRUE(UntilItLands([&] { store.AddIssueCardRecord("R", "3", "000101", 1, 0, 0, 0, false, "", 0); },
                           [&] { return Query("select count(*) from T_IssueCardRecord") == PgRows{{"1"}}; }));
  EXPECT_EQ(Query("select CardNo from T_IssueCardRecord"), (PgRows{{"3"}}));
}

// An idle desk's connection whose path died without a reset (an expired NAT
// entry) is found by the next operation's deadline: that operation runs again
// on a new connection instead of failing.
TEST_F(PgStoreTest, ConnectionThatWentSilentIsReplacedAndTheOperationRunsAgain) {
  CreateTables();
  Query("insert into T_Room values ('000101', '2008-06-19 13:30')");
  TcpProxy line(std::stoi(PgPort()));
  TPgLimits limits;
  limits.Statement = 300ms;
  limits.Answer = 800ms;
  TPgRecordStore store(DeskConninfo(db, std::to_string(line.Port())), limits);
  ASSERT_TRUE(store.Open());

  line.SilenceOpenConnections();
  log.Clear();
  EXPECT_EQ(FormatRecordDateTime(store.LastCheckInTimeOrAddRoom("000101", At(2030, 1, 2, 3, 4))),
            "2008-06-19 13:30:00.000");
  line.SilenceOpenConnections();
  store.AddIssueCardRecord("R", "7", "000101", 1, 0, 0, 0, false, "", 0);
  EXPECT_EQ(Query("select CardNo from T_IssueCardRecord"), (PgRows{{"7"}}));
  const std::string loss =
      "连接已断开, 重新连接: no answer from the server within 800 ms";
  EXPECT_EQ(Log(), (std::vector<std::string>{"数据库错误(LastCheckInTimeOrAddRoom): " + loss,
                                             "数据库错误(AddIssueCardRecord): " + loss}));
}

// A path that dies while the desk holds a room's lock (the server ran the
// statement, its answer never came) leaves the session behind on the server,
// idle inside the transaction and holding the lock until its idle timeout. The
// second run on a new connection ends that session first: the copy carries the
// first card's check-in, not the current time after lock_timeout.
TEST_F(PgStoreTest, ACopyWhosePathDiedInsideTheRoomsLockStillGetsTheFirstCheckIn) {
  CreateTables();
  Query("insert into T_Room values ('000101', '2008-06-19 13:30')");
  TcpProxy line(std::stoi(PgPort()));
  TPgLimits limits;
  limits.Statement = 1500ms;
  limits.Answer = 2000ms;
  limits.Lock = 1000ms;
  TPgRecordStore store(DeskConninfo(db, std::to_string(line.Port())), limits);
  ASSERT_TRUE(store.Open());

  // The staff's open lock on the table holds the desk's select after it took the room's lock.
  PgAdmin staff(db);
  ASSERT_TRUE(staff.Exec("begin; lock table T_Room in access exclusive mode")) << staff.Error();
  log.Clear();
  TDateTime copy = 0;
  std::jthread desk([&] { copy = store.LastCheckInTimeOrAddRoom("000101", At(2030, 1, 2, 3, 4)); });
  {
    PgAdmin watch(db);
    const std::string waiting =
        "select count(*) from pg_stat_activity where usename = 'desk' and wait_event_type = 'Lock'";
    for (int i = 0; i < 500 && watch.Query(waiting) != PgRows{{"1"}}; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(watch.Query(waiting), PgRows{{"1"}});
  }
  line.SilenceOpenConnections();
  ASSERT_TRUE(staff.Exec("commit")) << staff.Error();
  desk.join();

  EXPECT_EQ(FormatRecordDateTime(copy), "2008-06-19 13:30:00.000");
  EXPECT_EQ(Log(), std::vector<std::string>{"数据库错误(LastCheckInTimeOrAddRoom): 连接已断开, 重新连接: "
                                            "no answer from the server within 2000 ms"});
  // Nothing of the desk is left inside a transaction (the one ended may take a moment to go).
  const std::string inside = "select count(*) from pg_stat_activity where usename = 'desk' and xact_start is not null";
  for (int i = 0; i < 100 && Query(inside) != PgRows{{"0"}}; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Query(inside), (PgRows{{"0"}}));
}

// A staff's database tool in manual-commit mode that edited a row of another
// room holds no desk; one on the same room holds it for lock_timeout at most.
TEST_F(PgStoreTest, AnOpenWriteElsewhereInTRoomHoldsNoCopy) {
  CreateTables();
  Query("insert into T_Room values ('000101', '2008-06-19 13:30'), ('000202', '2008-06-18 12:00')");
  TPgLimits limits;
  limits.Statement = 3000ms;
  limits.Lock = 300ms;
  TPgRecordStore store(conninfo, limits);
  ASSERT_TRUE(store.Open());
  {
    PgAdmin staff(db);
    ASSERT_TRUE(staff.Exec("begin; update T_Room set LastCheckInTime = '2008-06-20 09:00' where RoomNo = '000202'"))
        << staff.Error();
    log.Clear();
    EXPECT_EQ(FormatRecordDateTime(store.LastCheckInTimeOrAddRoom("000101", At(2030, 1, 2, 3, 4))),
              "2008-06-19 13:30:00.000");
    EXPECT_EQ(FormatRecordDateTime(store.LastCheckInTimeOrAddRoom("000303", At(2008, 6, 21, 8, 0))),
              "2008-06-21 08:00:00.000");
    store.UpdateLastCheckInTime("000101", At(2008, 6, 22, 14, 0));
    store.AddRoom("000404", At(2008, 6, 22, 14, 0));
    EXPECT_EQ(Log(), (std::vector<std::string>{"新建房间000303", "新建房间000404"}));

    // The same room: the desk waits lock_timeout, not statement_timeout.
    ASSERT_TRUE(staff.Exec("commit; begin; select pg_advisory_xact_lock(71430, hashtext('000101'))")) << staff.Error();
    log.Clear();
    const auto started = std::chrono::steady_clock::now();
    store.UpdateLastCheckInTime("000101", At(2008, 6, 23, 14, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);  // a failure bound: statement_timeout is 3 s
    EXPECT_EQ(Log(), std::vector<std::string>{
                         "数据库错误(UpdateLastCheckInTime): ERROR: canceling statement due to lock timeout"});
  }
  EXPECT_EQ(Query("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
            (PgRows{{"000101", "2008-06-22 14:00:00"},
                    {"000202", "2008-06-20 09:00:00"},
                    {"000303", "2008-06-21 08:00:00"},
                    {"000404", "2008-06-22 14:00:00"}}));
}

TEST_F(PgStoreTest, RoomLockedElsewhereEndsWithTheServersTimeoutAndChangesNothing) {
  CreateTables();
  TPgLimits limits;
  limits.Statement = 300ms;
  TPgRecordStore store(conninfo, limits);
  ASSERT_TRUE(store.Open());
  {
    PgAdmin staff(db);
    ASSERT_TRUE(staff.Exec("begin; lock table T_Room in exclusive mode")) << staff.Error();
    store.UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));
    const auto lines = Log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "数据库错误(UpdateLastCheckInTime): ERROR: canceling statement due to statement timeout");
    store.AddIssueCardRecord("R", "1", "000101", 1, 0, 0, 0, false, "", 0);  // the other table is free
  }
  log.Clear();
  store.UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));  // the staff's transaction has ended
  EXPECT_EQ(Log(), std::vector<std::string>{"新建房间000101"});
  EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), (PgRows{{"1"}}));
}

TEST_F(PgStoreTest, ThePasswordNeverReachesTheLogNorAMessage) {
  const std::string at = PgHost() + ":" + PgPort() + "/" + db;
  const struct {
    std::string conninfo;
    std::vector<std::string> secrets;  // what must not show, pieces included
  } cases[] = {
      {DeskConninfo(db), kPasswordForms},  // no --init-db yet
      {"postgresql://desk:Pw-9f3kQ'x%20z7@" + at, kPasswordForms},
      {"postgresql://nobody:Pw-9f3kQ'x%20z7@" + at, kPasswordForms},
      {"host=" + PgHost() + " password=Pw-9f3kQ'x z7 dbname", kPasswordForms},
      {"postgresql://desk:Pw-9f3kQ%zz@" + at, {"9f3kQ"}},
      // A base64 password and one holding '@', neither percent-encoded.
      {"postgresql://desk:Zx9/Yq+Base64==@" + at, {"Zx9", "Yq+Base64"}},
      {"postgresql://desk:Qp@ss7Wd@" + at, {"Qp@", "ss7Wd"}},
      {"postgresql://desk@" + at + "?pass%77ord=Wq7Rt0k", {"Wq7Rt0k"}},
      {"host=" + PgHost() + " port=" + PgPort() + " dbname=" + db +
           " user=desk sslkey=/nonexistent/desk.key sslpassword=Kp4ssZ9 sslmode=require",
       {"Kp4ssZ9"}},
      {"postgresql://desk@" + at + "?sslpassword=Kp4ssZ9&sslmode=require", {"Kp4ssZ9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    log.Clear();
    std::string messages;
    TPgRecordStore store(c.conninfo);
    messages += store.Location() + "\n";
    store.Open();
    store.GetLastCheckInTime("000101");
    store.AddIssueCardRecord("R", "0", "000101", 1, 0, 0, 0, false, "", 0);
    std::string message;
    CreatePgRecordTables(c.conninfo, message);
    messages += message + "\n" + Joined(Log());
    for (const auto& secret : c.secrets) EXPECT_EQ(messages.find(secret), std::string::npos) << secret << " in " << messages;
  }
  EXPECT_EQ(ReadAll(dir.File("test.LOG")).find("9f3kQ"), std::string::npos);

  // What is shown still says what went wrong. (The first case's --init-db made the tables.)
  Query("drop table T_Room; drop table T_IssueCardRecord");
  const auto openLine = [&](const std::string& text) {
    log.Clear();
    TPgRecordStore(text).Open();
    return Log().empty() ? std::string() : Log()[0];
  };
  EXPECT_NE(openLine(DeskConninfo(db)).find("the tables T_Room and T_IssueCardRecord are not there"),
            std::string::npos);
  EXPECT_NE(openLine("postgresql://nobody:Pw-9f3kQ'x%20z7@" + at).find("password authentication failed"),
            std::string::npos);
  EXPECT_NE(openLine("postgresql://nobody:Pw-9f3kQ'x%20z7@" + at).find("postgresql://nobody:***@"), std::string::npos);
  const std::string unreadable = openLine("postgresql://desk:Qp@ss7Wd@" + at);
  EXPECT_NE(unreadable.find(kUnreadableConnectionString), std::string::npos) << unreadable;
  EXPECT_NE(unreadable.find("%40"), std::string::npos) << unreadable;  // the remedy
  EXPECT_EQ(unreadable.find(db), std::string::npos) << unreadable;  // no part of the string

  // The right password in the URI form works.
  CreateTables();
  TPgRecordStore store("postgresql://desk:Pw-9f3kQ'x%20z7@" + at);
  EXPECT_TRUE(store.Open());
}

// A one-letter password is hidden where it stands whole, not inside words.
TEST_F(PgStoreTest, ErrorTextsLoseOnlyWholePasswords) {
  Tarpit tarpit;
  TPgLimits limits;
  limits.Connect = 2s;
  TPgRecordStore store("host=127.0.0.1 port=" + std::to_string(tarpit.Port()) + " dbname=x user=x password=x", limits);
  EXPECT_FALSE(store.Open());
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("password=***:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("timeout expired"), std::string::npos) << lines[0];
}

TEST_F(PgStoreTest, StartUpOpensTheConfiguredStoreAndShutdownClosesIt) {
  CreateTables();
  EXPECT_TRUE(OpenRecordStore(dir.Folder(), conninfo));
  ASSERT_NE(DoorlockRecordManager, nullptr);
  RecordStore().UpdateLastCheckInTime("000101", At(2008, 6, 19, 13, 30));
  EXPECT_EQ(Query("select count(*) from pg_stat_activity where usename = 'desk' and application_name = 'quarvel'"),
            (PgRows{{"1"}}));
  CloseRecordStore();
  EXPECT_EQ(DoorlockRecordManager, nullptr);
  EXPECT_EQ(Query("select count(*) from T_Room"), (PgRows{{"1"}}));
  std::string message;
  EXPECT_EQ(CreateRecordStore(dir.Folder(), conninfo, message), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("Client.db")));
}

}  // namespace
