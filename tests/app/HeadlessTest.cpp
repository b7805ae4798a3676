// quarvel --headless as a hotel runs it: real program, real sockets, real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "Ports.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

std::string LogOf(const TempDir& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.path().extension() == ".LOG") all += ReadAll(entry.path().string());
  return all;
}

std::vector<std::string> LogEntriesOf(const TempDir& dir) { return LogEntries(LogOf(dir)); }

bool Contains(const std::vector<std::string>& entries, const std::string& text) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override { port = FreePort(); }

  void WriteOptions(const std::string& extraDoorlock = "", const std::string& extraSys = "") {
    WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n" + extraSys +
                                          "[DoorlockOption]\r\nPortName=" + dir.File("no-encoder") + "\r\n" +
                                          extraDoorlock);
  }
  std::unique_ptr<ChildProcess> Start() {
    auto p = std::make_unique<ChildProcess>(std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", dir.Folder()},
                                            dir.File("quarvel.out"), dir.File("quarvel.err"));
    return p;
  }
  // Sends one request with pms-send and gives what it printed.
  std::string Send(const std::string& message) {
    ChildProcess send({PMS_SEND_BIN, "--port", std::to_string(port), message}, dir.File("send.out"), dir.File("send.err"));
    send.CloseInput();
    EXPECT_EQ(send.Wait(20s), 0) << send.Err();
    return send.Out();
  }

  TempDir dir;
  int port = 0;
};

TEST_F(Headless, ServesRequestsAndStopsInOrder) {
  WriteOptions();
  auto quarvel = Start();
  ASSERT_TRUE(quarvel->WaitForOutput("门锁接口监听服务器已经启动...\n", 5s)) << quarvel->Err();
  ASSERT_TRUE(WaitForListener(port, 5s));

  EXPECT_EQ(Send("<Request type=\"EraseCard\"/>"),
            "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>注销卡成功 </ResultMessage>"
            "<CardNo>0</CardNo></DoorResponse>\n");
  // The encoder port does not exist: reads fail without an exchange.
  EXPECT_NE(Send("<Request type=\"ReadCard\"/>").find("<ResultCode>500</ResultCode>"), std::string::npos);

  // Idle PMS connections do not hold up the stop.
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(ConnectLoopback(port));
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0);  // closed by the interface
    close(fd);
  }
  EXPECT_EQ(quarvel->Out(), "门锁接口监听服务器已经启动...\n接口监听服务器已经停止。\n");

  const auto entries = LogEntriesOf(dir);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_NE(entries[0].find("Client.db"), std::string::npos) << entries[0];  // the store's file is missing
  EXPECT_EQ(entries[1], "串口打开失败 ReturnValue=-1");
  EXPECT_EQ(entries.back(), "串口关闭失败" + dir.File("no-encoder"));
  EXPECT_TRUE(Contains(entries, "注销卡成功"));
  EXPECT_TRUE(Contains(entries, "读卡失败, ReturnValue=0"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Client.db")));  // never created implicitly
}

TEST_F(Headless, PortInUseIsReportedAndEndsWithFailure) {
  WriteOptions();
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  auto quarvel = Start();
  EXPECT_EQ(quarvel->Wait(10s), 1);
  close(blocker);
  EXPECT_NE(quarvel->Err().find(std::to_string(port)), std::string::npos) << quarvel->Err();
  const std::string log = GbkToUtf8(LogOf(dir));
  EXPECT_NE(log.find(std::to_string(port)), std::string::npos);
}

TEST_F(Headless, NoLogWhenSwitchedOffAndMissingFolderStillServes) {
  WriteOptions("", "WriteLog=0\r\n");
  auto quarvel = Start();
  ASSERT_TRUE(WaitForListener(port, 5s));
  Send("<Request type=\"EraseCard\"/>");
  quarvel->Signal(SIGINT);
  EXPECT_EQ(quarvel->Wait(10s), 0);
  EXPECT_EQ(LogOf(dir), "");

  // A program folder that does not exist: reported once, defaults apply, the service runs.
  const std::string missing = dir.File("gone");
  ChildProcess orphan({QUARVEL_BIN, "--headless", "--home", missing}, dir.File("o.out"), dir.File("o.err"));
  ASSERT_TRUE(orphan.WaitForOutput("门锁接口监听服务器已经启动...", 5s)) << orphan.Err();
  std::this_thread::sleep_for(100ms);
  orphan.Signal(SIGTERM);
  const int status = orphan.Wait(10s);
  // The default port may be taken on this machine; either way the folder is reported once.
  EXPECT_TRUE(status == 0 || status == 1);
  EXPECT_NE(orphan.Err().find(missing), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(Headless, InitDbCreatesTheStoreOnceAndIssueRecordsLand) {
  ChildProcess init({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("i.out"), dir.File("i.err"));
  ASSERT_EQ(init.Wait(10s), 0) << init.Err();
  ChildProcess again({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("a.out"), dir.File("a.err"));
  EXPECT_NE(again.Wait(10s), 0);
  EXPECT_NE(again.Err().find("Client.db"), std::string::npos);

  WriteOptions("SaveDoorlockRecord=1\r\n");
  auto quarvel = Start();
  ASSERT_TRUE(WaitForListener(port, 5s));
  // No encoder: the write fails, and the issue is recorded all the same.
  const std::string answer =
      Send("<R type=\"IssueCard\"><a/><b>REG'1</b><c>00</c><d>01</d><e>02</e><f>李四; drop</f><g>2008-06-19</g>"
           "<h>14:00:00</h><i>2008-06-21</i><j>12:00:00</j><k>0</k></R>");
  EXPECT_NE(answer.find("<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage>"), std::string::npos);
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.File("Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select RegisterId, CardNo, RoomNo, GuestName from T_IssueCardRecord", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
  EXPECT_EQ(text(0), "REG'1");
  EXPECT_EQ(text(1), "0");
  EXPECT_EQ(text(2), "000102");
  EXPECT_EQ(text(3), "李四; drop");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
