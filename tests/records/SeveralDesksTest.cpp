// Front desks as a hotel runs them: each a quarvel --headless on an encoder of
// its own, all keeping their records on one PostgreSQL server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ChildProcess.h"
#include "EncoderSimFixture.h"
#include "LogCapture.h"
#include "PgCluster.h"
#include "PmsConnection.h"
#include "Ports.h"
#include "TempDir.h"

namespace {

// Prepare fills home and sim, and Start fills quarvel and port, so port stays 0 until the process
// has named one. Members are destroyed in reverse order: quarvel goes before the simulator whose
// link it was given.
struct Desk {
  std::string home;
  int port = 0;
  std::unique_ptr<EncoderSim> sim;
  std::unique_ptr<ChildProcess> quarvel;
};

// Everything but the room and the copy flag is fixed, so a first card and its copy send the same
// registration and stay. The fixed check-in of 2008-03-05 14:07 lies far in the past, which lets a
// test tell it from the time of issue.
std::string IssueRequest(const std::string& room, bool copy) {
  return "<Request type=\"IssueCard\"><a/><b>REG-" + room + "</b><c>00</c><d>01</d><e>" + room +
         "</e><f/><g>2008-03-05</g><h>14:07</h><i>2030-03-06</i><j>12:00</j><k>" + (copy ? "1" : "0") +
         "</k></Request>";
}

bool Issued(const std::string& answer) { return answer.find("<ResultCode>200</ResultCode>") != std::string::npos; }

// Check-in is bytes 3 to 7 of the card block, 5 to 9 of the write frame.
std::string CheckIn(const Bytes& frame) {
  // The end iterator is exclusive, so this takes the five bytes at 5 to 9. A shorter frame gives
  // an empty string instead of a read past its end.
  return frame.size() < 10 ? "" : Hex(Bytes(frame.begin() + 5, frame.begin() + 10));
}

class SeveralDesks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is named after the running test, so tests do not see each other's rows.
    // PostgreSQL folds unquoted names to lower case and cuts identifiers at 63 bytes; lower-casing
    // and the limit of 60 keep the name the same in SQL and in connection strings.
    std::string name = std::string("d_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    db = FreshDatabase(name.substr(0, 60));
    ASSERT_FALSE(db.empty()) << "no database on the test cluster";
  }

  // Option.ini naming the store, as the staff write it.
  void Prepare(Desk& desk, const std::string& name, const std::string& recordStore) {
    // The slash at the end matters: file names are appended to home directly.
    desk.home = dir.File(name) + "/";
    std::filesystem::create_directory(desk.home);
    // The simulator has to exist before the option file is written, because its link becomes
    // PortName.
    desk.sim = std::make_unique<EncoderSim>(dir, name + "-encoder");
    WriteAll(desk.home + "Option.ini", "[SysOption]\r\nDoorlockPortNo=0"
                                           "\r\n[DoorlockOption]\r\nPortName=" + desk.sim->Link() +
                                           "\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRecordStore=" +
                                           recordStore + "\r\n");
  }
  // Needs Prepare first. Failure is returned, not asserted, because gtest's ASSERT macros work
  // only in void functions; callers wrap the call in ASSERT_TRUE.
  bool Start(Desk& desk) {
    if (!desk.sim->Ready() || !desk.sim->Command("blank")) return false;
    desk.quarvel = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", desk.home}, desk.home + "quarvel.out",
        desk.home + "quarvel.err");
    // It takes a free port and names it (see Ports.h).
    desk.port = WaitForReportedPort([&] { return desk.quarvel->Err(); }, 10s);
    return desk.port != 0 && WaitForListener(desk.port, 10s);
  }
  // Runs a second, short-lived process on the same Option.ini and returns its exit status. Output
  // is read only after the wait, and goes to init.* files so that it and the desk's quarvel.*
  // files do not overwrite each other.
  int InitDb(const Desk& desk, std::string& err) {
    ChildProcess init({QUARVEL_BIN, "--init-db", "--home", desk.home}, desk.home + "init.out", desk.home + "init.err");
    const int status = init.Wait(20s);
    err = init.Out() + init.Err();
    return status;
  }
  static std::string Issue(const Desk& desk, const std::string& room, bool copy) {
    // No answer becomes an empty string, which Issued counts as a failure.
    return Exchange(desk.port, IssueRequest(room, copy), 30s).value_or("");
  }
  static int Stop(Desk& desk) {
    desk.quarvel->Signal(SIGTERM);
    return desk.quarvel->Wait(20s);
  }
  // Everything a desk wrote: its day logs, what it printed, what --init-db printed.
  static std::string Written(const Desk& desk) {
    std::string all;
    // Option.ini holds the password by design and is left out by its extension. The order of
    // directory entries is unspecified, so the result is fit for searching, not for checking
    // sequence.
    for (const auto& entry : std::filesystem::directory_iterator(desk.home)) {
      const auto ext = entry.path().extension();
      if (ext == ".LOG") all += GbkToUtf8(ReadAll(entry.path().string()));
      if (ext == ".out" || ext == ".err") all += ReadAll(entry.path().string());
    }
    return all;
  }
  static void ExpectNoPassword(const Desk& desk) {
    const std::string all = Written(desk);
    // This piece of the password is only letters and digits, so it reads the same in a quoted
    // conninfo and in a percent-encoded URI, unlike the quote and the space after it.
    EXPECT_EQ(all.find("9f3kQ"), std::string::npos) << all;
  }
  PgRows Query(const std::string& sql) {
    PgAdmin admin(db);
    PgRows rows = admin.Query(sql);
    EXPECT_TRUE(admin.Error().empty()) << admin.Error();
    return rows;
  }

  // Desks are locals of the test body, so they are gone before this directory, which holds their
  // homes.
  TempDir dir;
  std::string db;
};

TEST_F(SeveralDesks, CopiesCutAtEitherDeskCarryTheFirstCardsCheckIn) {
  Desk a, b;
  Prepare(a, "a", DeskConninfo(db));
  // The other desk writes the URI form, password and all.
  Prepare(b, "b", "postgresql://desk:Pw-9f3kQ'x%20z7@" + PgHost() + ":" + PgPort() + "/" + db +
                      "?connect_timeout=5&application_name=desk-b");
  std::string said;
  ASSERT_EQ(InitDb(a, said), 0) << said;
  EXPECT_NE(said.find("password=***"), std::string::npos) << said;
  EXPECT_EQ(InitDb(b, said), 1) << said;  // once is enough for every desk
  EXPECT_NE(said.find("already exists"), std::string::npos) << said;
  ASSERT_TRUE(Start(a));
  ASSERT_TRUE(Start(b));

  // A first card at one desk, its copy at the other.
  EXPECT_TRUE(Issued(Issue(a, "07", false)));
  EXPECT_TRUE(Issued(Issue(b, "07", true)));
  // Copies of new rooms asked for at both desks at the same moment.
  const std::vector<std::string> rooms = {"11", "12", "13", "14", "15"};
  for (const auto& room : rooms) {
    std::string answerA, answerB;
    // No first card exists for these rooms, so both desks may try to settle the check-in at once.
    // Either may win; only their agreement is checked below.
    RunTogether({[&] { answerA = Issue(a, room, true); }, [&] { answerB = Issue(b, room, true); }});
    EXPECT_TRUE(Issued(answerA)) << answerA;
    EXPECT_TRUE(Issued(answerB)) << answerB;
  }
  EXPECT_EQ(Stop(a), 0);
  EXPECT_EQ(Stop(b), 0);

  const auto framesA = a.sim->Received(), framesB = b.sim->Received();
  ASSERT_EQ(framesA.size(), 1 + rooms.size());
  ASSERT_EQ(framesB.size(), 1 + rooms.size());
  EXPECT_NE(CheckIn(framesA[0]), "08 03 05 14 07");  // a first card starts now
  EXPECT_EQ(CheckIn(framesB[0]), CheckIn(framesA[0]));
  // Rooms are done one after another, so frame i is the same room at both desks. Frame 0 was room
  // 07, hence rooms[i - 1]: frame 1 is room 11.
  for (size_t i = 1; i < framesA.size(); ++i) EXPECT_EQ(CheckIn(framesA[i]), CheckIn(framesB[i])) << rooms[i - 1];

  // Six rooms, six rows: two desks asking at once must not leave a room twice.
  EXPECT_EQ(Query("select count(*), count(distinct RoomNo) from T_Room"),
            (PgRows{{std::to_string(1 + rooms.size()), std::to_string(1 + rooms.size())}}));
  // Two cards for room 07 and two for each of five rooms make 12 records; all but the very first
  // card are copies, so 11.
  EXPECT_EQ(Query("select count(*), count(*) filter (where IsCopy) from T_IssueCardRecord"),
            (PgRows{{std::to_string(2 + 2 * rooms.size()), std::to_string(1 + 2 * rooms.size())}}));
  ExpectNoPassword(a);
  ExpectNoPassword(b);
}

TEST_F(SeveralDesks, SessionsDroppedByTheServerDoNotStopTheDesk) {
  Desk a;
  Prepare(a, "a", DeskConninfo(db));
  std::string said;
  ASSERT_EQ(InitDb(a, said), 0) << said;
  ASSERT_TRUE(Start(a));
  EXPECT_TRUE(Issued(Issue(a, "07", false)));
  // Sessions are cut once before a copy and once before a first card for a new room, so both kinds
  // of request meet a dead connection.
  ASSERT_TRUE(TerminateDeskSessions());
  EXPECT_TRUE(Issued(Issue(a, "07", true)));
  ASSERT_TRUE(TerminateDeskSessions());
  EXPECT_TRUE(Issued(Issue(a, "08", false)));
  EXPECT_TRUE(a.quarvel->Running());
  EXPECT_EQ(Stop(a), 0);

  const auto frames = a.sim->Received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(CheckIn(frames[1]), CheckIn(frames[0]));
  // The stored number joins the request's 00, 01 and room: 00, 01, 07 gives 000107. Three rows
  // show that no record was lost with a dropped session.
  EXPECT_EQ(Query("select RoomNo, IsCopy from T_IssueCardRecord order by OpratingTime"),
            (PgRows{{"000107", "f"}, {"000107", "t"}, {"000108", "f"}}));
  EXPECT_EQ(Query("select RoomNo from T_Room order by RoomNo"), (PgRows{{"000107"}, {"000108"}}));
  ExpectNoPassword(a);
}

TEST_F(SeveralDesks, ServerNotThereAtStartStillIssuesCards) {
  Desk a;
  const ReservedPort down;  // nobody listens there, nor can start to
  const std::string nowhere = std::to_string(down.Port());
  Prepare(a, "a", DeskConninfo(db, nowhere));
  std::string said;
  EXPECT_EQ(InitDb(a, said), 1) << said;
  EXPECT_NE(said.find("password=***"), std::string::npos) << said;
  ASSERT_TRUE(Start(a));
  EXPECT_TRUE(Issued(Issue(a, "07", false)));
  EXPECT_TRUE(Issued(Issue(a, "07", true)));
  EXPECT_EQ(Stop(a), 0);

  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(a.home))
    if (entry.path().extension() == ".LOG") entries = LogEntries(ReadAll(entry.path().string()));
  ASSERT_FALSE(entries.empty());
  // Searching from position 0 and expecting 0 is a prefix test; the error text after the colon is
  // left open.
  EXPECT_EQ(entries[0].rfind("数据库错误(Open): host=" + PgHost() + " port=" + nowhere + " dbname=" + db +
                                 " user=desk password=***: ",
                             0),
            0u)
      << entries[0];
  ExpectNoPassword(a);
  const auto frames = a.sim->Received();
  ASSERT_EQ(frames.size(), 2u);
}

}  // namespace
