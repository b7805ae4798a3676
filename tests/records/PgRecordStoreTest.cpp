#include "PgRecordStoreUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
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
      // Not readable as libpq reads it: whatever follows the break is hidden.
      {"host=db1 password=se cret dbname=hotel", "host=db1 password=*** ***"},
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

  // Each loss is said once; no operation failed.
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 3u) << Joined(lines);
  for (const auto& line : lines) EXPECT_NE(line.find("重新连接"), std::string::npos) << line;
  EXPECT_EQ(Query("select count(*) from T_Room"), (PgRows{{"1"}}));
}

TEST_F(PgStoreTest, ServerAwayAtStartIsReportedAndUsedOnceItIsThere) {
  CreateTables();
  const int port = FreePort();
  TPgRecordStore store(DeskConninfo(db, std::to_string(port)));
  EXPECT_FALSE(store.Open());
  auto lines = Log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "数据库错误(Open): host=" + PgHost() + " port=" + std::to_string(port) +
                                       " dbname=" + db + " user=desk password=***: "))
      << lines[0];

  log.Clear();
  const TDateTime now = At(2030, 1, 2, 3, 4);
  EXPECT_EQ(store.GetLastCheckInTime("000101"), 0);
  EXPECT_EQ(store.LastCheckInTimeOrAddRoom("000101", now), now);  // the copy falls back to now
  store.AddIssueCardRecord("R", "0", "000101", 1, 0, 0, 0, false, "", 0);
  lines = Log();
  ASSERT_EQ(lines.size(), 3u) << Joined(lines);
  EXPECT_TRUE(StartsWith(lines[0], "数据库错误(GetLastCheckInTime): ")) << lines[0];
  EXPECT_TRUE(StartsWith(lines[1], "数据库错误(LastCheckInTimeOrAddRoom): ")) << lines[1];
  EXPECT_TRUE(StartsWith(lines[2], "数据库错误(AddIssueCardRecord): ")) << lines[2];

  TcpProxy server(std::stoi(PgPort()), port);  // the server comes up
  log.Clear();
  store.UpdateLastCheckInTime("000101", now);
  EXPECT_TRUE(store.Connected());
  EXPECT_EQ(Log(), std::vector<std::string>{"新建房间000101"});
}

TEST_F(PgStoreTest, CutNetworkEndsEachOperationWithinItsBoundAndTheStoreComesBack) {
  CreateTables();
  TcpProxy line(std::stoi(PgPort()));
  TPgLimits limits;
  limits.Connect = 2s;
  limits.Statement = 300ms;
  limits.Answer = 800ms;
  TPgRecordStore store(DeskConninfo(db, std::to_string(line.Port())), limits);
  ASSERT_TRUE(store.Open());

  line.Freeze(true);
  log.Clear();
  auto started = std::chrono::steady_clock::now();
  store.AddIssueCardRecord("R", "1", "000101", 1, 0, 0, 0, false, "", 0);  // waits for its answer, then gives up
  store.AddIssueCardRecord("R", "2", "000101", 1, 0, 0, 0, false, "", 0);  // connecting runs into connect_timeout
  // A failure bound only: the two waits are 0.8 s and 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  EXPECT_EQ(lines[0], "数据库错误(AddIssueCardRecord): no answer from the server within 800 ms");
  EXPECT_TRUE(StartsWith(lines[1], "数据库错误(AddIssueCardRecord): ")) << lines[1];
  EXPECT_FALSE(store.Connected());

  line.Freeze(false);
  log.Clear();
  store.AddIssueCardRecord("R", "3", "000101", 1, 0, 0, 0, false, "", 0);
  EXPECT_TRUE(Log().empty()) << Joined(Log());
  EXPECT_EQ(Query("select CardNo from T_IssueCardRecord"), (PgRows{{"3"}}));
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
  const std::string missingTables = DeskConninfo(db);  // no --init-db yet
  const std::string uri = "postgresql://desk:Pw-9f3kQ'x%20z7@" + PgHost() + ":" + PgPort() + "/" + db;
  const std::string wrongUser = "postgresql://nobody:Pw-9f3kQ'x%20z7@" + PgHost() + ":" + PgPort() + "/" + db;
  const std::string broken = "host=" + PgHost() + " password=Pw-9f3kQ'x z7 dbname";
  const std::string badPercent = "postgresql://desk:Pw-9f3kQ%zz@" + PgHost() + "/" + db;
  std::string messages;
  for (const auto& c : {missingTables, uri, wrongUser, broken, badPercent}) {
    TPgRecordStore store(c);
    messages += store.Location() + "\n";
    store.Open();
    store.GetLastCheckInTime("000101");
    store.AddIssueCardRecord("R", "0", "000101", 1, 0, 0, 0, false, "", 0);
    std::string message;
    CreatePgRecordTables(wrongUser, message);
    messages += message + "\n";
  }
  const std::string logged = Joined(Log());
  ExpectNoPassword(messages + logged);
  EXPECT_EQ(ReadAll(dir.File("test.LOG")).find("9f3kQ"), std::string::npos);
  EXPECT_NE(logged.find("the tables T_Room and T_IssueCardRecord are not there"), std::string::npos) << logged;
  EXPECT_NE(logged.find("password authentication failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("postgresql://desk:***@"), std::string::npos) << logged;

  // The right password in the URI form works.
  CreateTables();
  TPgRecordStore store(uri);
  EXPECT_TRUE(store.Open());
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
