// quarvel --headless as a hotel runs it: real program, real sockets, real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "ControlClientUnit.h"
#include "EncoderSimFixture.h"
#include "NotificationSink.h"
#include "PmsConnection.h"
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

std::string IssueRequestText(const std::string& room) {
  return "<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>" + room +
         "</e><f/><g>2008-03-05</g><h>14:07</h><i>2030-03-06</i><j>12:00</j><k>0</k></Request>";
}

bool Contains(const std::vector<std::string>& entries, const std::string& text) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

class Headless : public ::testing::Test {
 protected:
  void WriteOptions(const std::string& extraDoorlock = "", const std::string& extraSys = "",
                    const std::string& encoder = "") {
    WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(configured) + "\r\n" + extraSys +
                                          "[DoorlockOption]\r\nPortName=" +
                                          (encoder.empty() ? dir.File("no-encoder") : encoder) + "\r\n" + extraDoorlock);
  }
  // quarvel listening on the simulated encoder, a blank card laid on it.
  bool StartOnBlankCard(EncoderSim& sim, const std::string& extraDoorlock, std::unique_ptr<ChildProcess>& quarvel) {
    if (!sim.Ready() || !sim.Command("blank")) return false;
    WriteOptions(extraDoorlock, "", sim.Link());
    quarvel = Start();
    return WaitForListener(port, 5s);
  }
  // With port 0 configured, waits until it names the port it took (see Ports.h).
  std::unique_ptr<ChildProcess> Start() {
    auto p = std::make_unique<ChildProcess>(std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", dir.Folder()},
                                            dir.File("quarvel.out"), dir.File("quarvel.err"));
    if (configured == 0) port = WaitForReportedPort([&] { return p->Err(); }, 10s);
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
  int configured = 0;  // DoorlockPortNo
  int port = 0;        // where it listens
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
    EXPECT_LE(read(fd, &byte, 1), 0);  // closed by the interface (reset if it was never accepted)
    close(fd);
  }
  const auto status = Lines(quarvel->Out());
  ASSERT_EQ(status.size(), 2u) << quarvel->Out();
  EXPECT_EQ(status[0], "门锁接口监听服务器已经启动...");
  EXPECT_EQ(status[1], "接口监听服务器已经停止。");
  EXPECT_NE(quarvel->Err().find("quarvel: 同时服务的PMS连接数上限："), std::string::npos) << quarvel->Err();
  // Port 0: the port taken is named apart from the status lines above.
  EXPECT_NE(quarvel->Err().find("quarvel: 接口监听端口：" + std::to_string(port) + "（端口号设为0，由系统选定）\n"),
            std::string::npos)
      << quarvel->Err();

  const auto entries = LogEntriesOf(dir);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_NE(entries[0].find("Client.db"), std::string::npos) << entries[0];  // the store's file is missing
  EXPECT_EQ(entries[1], "串口打开失败 ReturnValue=-1");
  EXPECT_EQ(entries.back(), "串口未打开" + dir.File("no-encoder"));
  EXPECT_TRUE(Contains(entries, "注销卡成功"));
  EXPECT_TRUE(Contains(entries, "读卡失败, ReturnValue=0"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Client.db")));  // never created implicitly
}

// Under a low limit of open files, idle PMS connections must not take the
// descriptors that the log, the option file and the encoder need: the cap in
// force leaves them room, and says so.
TEST_F(Headless, IdleConnectionsCannotTakeTheDescriptorsOfTheLogAndOptionFile) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  WriteOptions("CurrentCardNo=7\r\nDelayMinutes=5\r\n", "Password=$argon2id$kept\r\n", sim.Link());
  ChildProcess quarvel({"/usr/bin/prlimit", "--nofile=100:100", QUARVEL_BIN, "--headless", "--home", dir.Folder()},
                       dir.File("quarvel.out"), dir.File("quarvel.err"));
  const std::string capLine = "quarvel: 同时服务的PMS连接数上限：24（MaxConnections=1000，受打开文件数上限100所限）\n";
  ASSERT_TRUE(quarvel.WaitForOutput(capLine, 5s, true)) << quarvel.Out() << quarvel.Err();
  port = ReportedPort(quarvel.Err());

  constexpr int kPeers = 100;
  std::vector<PmsConnection> peers;
  for (int i = 0; i < kPeers; ++i) peers.emplace_back(port);
  const auto refusedCount = [&] {
    const auto entries = LogEntriesOf(dir);
    return std::count(entries.begin(), entries.end(), "连接数已达上限，拒绝连接：127.0.0.1");
  };
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (refusedCount() < kPeers - 24 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refusedCount(), kPeers - 24);

  // The first connection holds one of the places: its request is served whole.
  ASSERT_TRUE(peers[0].Send("<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f/>"
                            "<g>2008-03-05</g><h>14:07</h><i>2008-03-06</i><j>12:00</j><k>0</k></Request>" +
                            std::string(1, '\0')));
  const auto answer = peers[0].Receive(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *answer;
  peers.clear();
  quarvel.Signal(SIGTERM);
  EXPECT_EQ(quarvel.Wait(10s), 0);

  const std::string options = ReadAll(dir.File("Option.ini"));
  for (const std::string& kept : {std::string("Password=$argon2id$kept\r\n"), std::string("DelayMinutes=5\r\n"),
                                  std::string("CurrentCardNo=8\r\n"), std::string("DoorlockPortNo=0\r\n")})
    EXPECT_NE(options.find(kept), std::string::npos) << kept << " missing from\n" << options;
  const auto entries = LogEntriesOf(dir);
  EXPECT_TRUE(Contains(entries, "房间(01)发卡成功"));
  EXPECT_TRUE(Contains(entries, "完成一次操作"));
}

// A request that cannot be handled still ends without an answer, and the log
// says why, with the bytes of a message that was not text.
TEST_F(Headless, RequestsThatCannotBeHandledAreLoggedWithTheReason) {
  WriteOptions();
  auto quarvel = Start();
  ASSERT_TRUE(WaitForListener(port, 5s));
  const auto issue = [](const std::string& room, const std::string& day, bool whole) {
    return "<R type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>" + room + "</e><f/><g>" + day +
           "</g><h>14:07</h><i>2026-03-06</i>" + (whole ? "<j>12:00</j><k>0</k>" : "") + "</R>";
  };
  const std::string prefix = "请求未被处理，连接已关闭（127.0.0.1）：";
  const std::pair<std::string, std::string> cases[] = {
      {"<R type=\"IssueCard\"><a></R>", "XML error: Start-end tags mismatch"},
      {issue("01", "2026-03-05", false), "List index out of bounds (9)"},
      {issue("ZZ", "2026-03-05", true), "'ZZ' is not a valid integer value"},
      {issue("01", "2026-13-45", true), "'2026-13-45 14:07' is not a valid date and time"},
      {"<R type=\"IssueCard\">\xC0\xAF</R>",
       "XML error: No document element found；消息不是有效的UTF-8（26字节）：3C 52 20 74 79 70 65 3D 22 49 73 73 75 65 "
       "43 61 72 64 22 3E C0 AF 3C 2F 52 3E"},
  };
  for (const auto& [request, reason] : cases) {
    PmsConnection pms(port);
    ASSERT_TRUE(pms.Send(request + std::string(1, '\0')));
    EXPECT_TRUE(pms.ClosedByPeer(10s)) << request;
  }
  PmsConnection oversized(port);
  oversized.Send(std::string(16385, '<'));
  EXPECT_TRUE(oversized.ClosedByPeer(10s));
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);

  std::vector<std::string> reasons;
  for (const auto& entry : LogEntriesOf(dir))
    if (entry.rfind(prefix, 0) == 0) reasons.push_back(entry.substr(prefix.size()));
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  expected.push_back("消息超过16384字节（已收到16385字节）：" + std::string("3C") + [] {
    std::string more;
    for (int i = 1; i < 32; ++i) more += " 3C";
    return more;
  }() + " ...");
  EXPECT_EQ(reasons, expected);
}

TEST_F(Headless, PortInUseIsReportedAndEndsWithFailure) {
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  port = configured = ntohs(addr.sin_port);
  WriteOptions();

  auto quarvel = Start();
  EXPECT_EQ(quarvel->Wait(10s), 1);
  close(blocker);
  EXPECT_NE(quarvel->Err().find(std::to_string(port)), std::string::npos) << quarvel->Err();
  // A script that waits for the start line must not take this for a running service.
  EXPECT_EQ(quarvel->Out(), "");
  const std::string log = GbkToUtf8(LogOf(dir));
  EXPECT_NE(log.find(std::to_string(port)), std::string::npos);
}

// systemd's side of Type=notify: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  bool Bound() const { return bound_; }
  // The next message, or "" when none came within the limit.
  std::string Next(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

// Two services started together on one folder: one takes the folder's lock
// and serves it whole (the listener, the control socket, the encoder); the
// other says which process does and ends with status 4, touching none of it.
TEST_F(Headless, TwoServicesStartedTogetherOnOneFolderOneServesTheOtherSaysWho) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready() && sim.Command("blank"));
  WriteOptions("", "", sim.Link());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<ChildProcess>> services;
    for (const char* name : {"a", "b"})
      services.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", dir.Folder()},
          dir.File(std::string(name) + ".out"), dir.File(std::string(name) + ".err")));
    int loser = -1, status = -1;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         loser < 0 && std::chrono::steady_clock::now() < deadline;) {
      for (int i = 0; i < 2 && loser < 0; ++i)
        if ((status = services[i]->Wait(0ms)) >= 0) loser = i;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(loser, 0) << "both still run";
    ChildProcess& winner = *services[1 - loser];
    EXPECT_EQ(status, 4);
    EXPECT_EQ(services[loser]->Err(), "quarvel: another quarvel (pid " + std::to_string(winner.Pid()) + ") serves " +
                                          dir.Folder() + "; this one ends\n");
    EXPECT_EQ(services[loser]->Out(), "");

    port = WaitForReportedPort([&] { return winner.Err(); }, 10s);
    ASSERT_TRUE(WaitForListener(port, 5s)) << winner.Err();
    EXPECT_NE(Send("<Request type=\"ReadCard\"/>").find("<ResultCode>200</ResultCode>"), std::string::npos);
    TControlClient control;
    std::string error;
    EXPECT_EQ(control.Connect(dir.File("quarvel.sock"), error), TConnectResult::Connected) << error;
    control.Close();
    winner.Signal(SIGTERM);
    EXPECT_EQ(winner.Wait(10s), 0) << winner.Err();
    EXPECT_FALSE(std::filesystem::exists(dir.File("quarvel.sock")));
  }
}

TEST_F(Headless, TellsSystemdWhenTheListenerAcceptsAndWhenItStops) {
  WriteOptions();
  const NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  auto quarvel = Start();
  ASSERT_EQ(notify.Next(10s), "READY=1") << quarvel->Err();
  // Ready means ready: the first connection after it is accepted.
  const int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(notify.Next(10s), "STOPPING=1");
  EXPECT_EQ(quarvel->Wait(10s), 0);
}

TEST_F(Headless, NoLogWhenSwitchedOff) {
  WriteOptions("", "WriteLog=0\r\n");
  auto quarvel = Start();
  ASSERT_TRUE(WaitForListener(port, 5s));
  Send("<Request type=\"EraseCard\"/>");
  quarvel->Signal(SIGINT);
  EXPECT_EQ(quarvel->Wait(10s), 0);
  EXPECT_EQ(LogOf(dir), "");
}

// A --home that is no folder would serve (or answer) with every default, its
// settings and log lost: every program that takes --home refuses to start.
TEST_F(Headless, HomeThatIsNoFolderIsAStartUpError) {
  WriteAll(dir.File("a-file"), "");
  const std::string window = std::filesystem::path(QUARVEL_BIN).parent_path() / "quarvel-window";
  for (const auto& [home, reason] : {std::pair{dir.File("gone"), std::string("no such folder")},
                                    std::pair{dir.File("a-file"), std::string("not a folder")}}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", home},
          {QUARVEL_BIN, "--init-db", "--home", home},
          {QUARVEL_BIN, "--set-password", "--home", home},
          {QUARVEL_BIN, "--console-user", "add", "ann", "--home", home},
          {window, "--home", home},
          {QUARVELCTL_BIN, "--home", home, "status"}}) {
      ChildProcess run(command, dir.File("o.out"), dir.File("o.err"));
      run.CloseInput();
      EXPECT_EQ(run.Wait(10s), 1) << command[1] << " " << home;
      EXPECT_NE(run.Err().find("--home " + home + ": " + reason), std::string::npos) << command[1] << run.Err();
      EXPECT_EQ(run.Out(), "") << command[1];
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
}

// Without a window, what the operator must fix goes to stderr, once per cause,
// with what to do; the log keeps its own lines and gets the detail after them.
TEST_F(Headless, MissingEncoderAndRecordStoreAreReportedOnStderr) {
  WriteOptions("UseNativeDoorlockDb=1\r\n", "PmsAllowedHosts=gone.invalid\r\n");
  auto quarvel = Start();
  ASSERT_TRUE(WaitForListener(port, 5s));
  Send("<Request type=\"EraseCard\"/>");
  Send("<Request type=\"EraseCard\"/>");
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);
  const std::string err = quarvel->Err();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("串口 " + dir.File("no-encoder") + " 无法打开：No such file or directory"), 1u) << err;
  EXPECT_EQ(count("记录库 " + dir.File("Client.db") + " 无法打开"), 1u) << err;
  EXPECT_EQ(count("quarvel --init-db"), 1u) << err;
  EXPECT_EQ(count("无法解析允许连接的主机，已忽略：gone.invalid"), 1u) << err;
  const std::string log = GbkToUtf8(LogOf(dir));
  EXPECT_NE(log.find("串口打开失败 ReturnValue=-1\r\n"), std::string::npos);
  EXPECT_NE(log.find("PortName"), std::string::npos);
}

// The operator's notices speak the locale's language, as the window does;
// the log keeps its Chinese lines whatever the locale.
TEST_F(Headless, NoticesFollowTheLocaleAndTheLogStaysChinese) {
  const std::string portLine = "串口 " + dir.File("no-encoder") + " 无法打开：No such file or directory";
  const std::string store = "记录库 " + dir.File("Client.db") + " 无法打开";
  const struct {
    const char* lang;
    std::string portNotice, storeNotice;
  } cases[] = {
      {"LANG=en_US.UTF-8", "quarvel: port " + dir.File("no-encoder") + " cannot be opened: No such file or directory (no such device",
       "quarvel: the record store " + dir.File("Client.db") + " cannot be opened"},
      {"LANG=zh_CN.UTF-8", "quarvel: " + portLine, "quarvel: " + store},
      {"LANG=C.UTF-8", "quarvel: " + portLine, "quarvel: " + store},
  };
  WriteOptions("UseNativeDoorlockDb=1\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      if (entry.path().extension() == ".LOG") std::filesystem::remove(entry.path());
    ChildProcess quarvel({"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "-u", "LANGUAGE", c.lang, QUARVEL_BIN,
                          "--headless", "--home", dir.Folder()},
                         dir.File("quarvel.out"), dir.File("quarvel.err"));
    port = WaitForReportedPort([&] { return quarvel.Err(); }, 10s);
    ASSERT_TRUE(WaitForListener(port, 5s)) << quarvel.Err();
    quarvel.Signal(SIGTERM);
    EXPECT_EQ(quarvel.Wait(10s), 0);
    EXPECT_NE(quarvel.Err().find(c.portNotice), std::string::npos) << quarvel.Err();
    EXPECT_NE(quarvel.Err().find(c.storeNotice), std::string::npos) << quarvel.Err();
    const std::string log = GbkToUtf8(LogOf(dir));
    EXPECT_NE(log.find(portLine), std::string::npos) << log;
    EXPECT_NE(log.find(store), std::string::npos) << log;
  }
}

// An Option.ini that cannot be read (here a folder of that name, which no
// user may read as a file) may name a shared store: nothing is created.
TEST_F(Headless, InitDbWithAnUnreadableOptionFileFailsAndCreatesNothing) {
  std::filesystem::create_directory(dir.File("Option.ini"));
  ChildProcess init({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("i.out"), dir.File("i.err"));
  EXPECT_EQ(init.Wait(10s), 1);
  EXPECT_NE(init.Err().find(dir.File("Option.ini") + " cannot be read (Is a directory): nothing was created"),
            std::string::npos)
      << init.Err();
  EXPECT_FALSE(std::filesystem::exists(dir.File("Client.db")));
}

TEST_F(Headless, InitDbCreatesTheStoreOnceAndIssueRecordsLand) {
  // Whatever the umask, the program's files are for its group to read only.
  ChildProcess init({"/bin/sh", "-c", "umask 0; exec \"$@\"", "sh", QUARVEL_BIN, "--init-db", "--home", dir.Folder()},
                    dir.File("i.out"), dir.File("i.err"));
  ASSERT_EQ(init.Wait(10s), 0) << init.Err();
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(modeOf(dir.File("Client.db")), 0640u);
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
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.path().extension() == ".LOG") {
      EXPECT_EQ(modeOf(entry.path()), 0640u) << entry.path();
    }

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

// Whether nobody can run the built program: a build inside a folder only its
// owner may enter (a mktemp clone) cannot be run as another user.
bool NobodyCanRunTheProgram() {
  const std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                              std::string(QUARVEL_BIN) + " --version >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Root runs --init-db in the folder of the service's user (nobody here): the
// file must be that user's, or the service cannot open it. One it cannot open
// anyway is reported with the permission error and the remedy.
TEST_F(Headless, InitDbAsRootGivesTheFileToTheFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!NobodyCanRunTheProgram()) GTEST_SKIP() << "nobody cannot reach " << QUARVEL_BIN;
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  ASSERT_EQ(chown(dir.Path().c_str(), kNobody, kNogroup), 0);
  ChildProcess init({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("i.out"), dir.File("i.err"));
  ASSERT_EQ(init.Wait(10s), 0) << init.Err();
  struct stat st {};
  ASSERT_EQ(lstat(dir.File("Client.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640);
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_TRUE(entry.path().filename() == "Client.db" || entry.path().extension() == ".out" ||
                entry.path().extension() == ".err")
        << entry.path();

  const auto serveAsNobody = [&] {
    WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    EXPECT_EQ(chown(dir.File("Option.ini").c_str(), kNobody, kNogroup), 0);
    ChildProcess service({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUARVEL_BIN,
                          "--headless", "--home", dir.Folder()},
                         dir.File("q.out"), dir.File("q.err"));
    port = WaitForReportedPort([&] { return service.Err(); }, 10s);
    EXPECT_TRUE(WaitForListener(port, 5s)) << service.Err();
    Send(IssueRequestText("01"));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10s), 0);
    return service.Err();
  };
  std::string err = serveAsNobody();
  EXPECT_EQ(err.find("记录库"), std::string::npos) << err;

  // A Client.db made by root by other means: the notice names the cause and the remedy.
  ASSERT_EQ(chown(dir.File("Client.db").c_str(), 0, 0), 0);
  err = serveAsNobody();
  EXPECT_NE(err.find("记录库 " + dir.File("Client.db") + " 无法打开"), std::string::npos) << err;
  EXPECT_NE(err.find("服务的用户无权打开它（Permission denied）"), std::string::npos) << err;
  EXPECT_NE(err.find("chown --reference="), std::string::npos) << err;
}

TEST_F(Headless, IssuesAndReadsCardsOnTheEncoder) {
  EncoderSim sim(dir, "encoder");
  std::unique_ptr<ChildProcess> quarvel;
  ASSERT_TRUE(StartOnBlankCard(sim, "CurrentCardNo=123455\r\n", quarvel));

  const std::string issue =
      "<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f></f><g>2008-03-05</g><h>14:07</h>"
      "<i>2008-03-06</i><j>12:00:00</j><k>0</k></Request>";
  EXPECT_EQ(Send(issue), "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>发卡成功"
                         "</ResultMessage><CardNo>156</CardNo></DoorResponse>\n");
  EXPECT_EQ(Send("<Request type=\"ReadCard\"/>"),
            "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功</ResultMessage>"
            "<CardNo>156</CardNo></DoorResponse>\n");
  const auto frames = sim.Received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Hex(Bytes(frames[0].begin(), frames[0].begin() + 20)),
            "53 33 FF 01 01 08 03 05 14 07 08 03 06 12 00 12 34 56 33 01");
  Bytes readFrame{0x53, 0x39};
  readFrame.resize(27, 0x00);
  readFrame.insert(readFrame.end(), {0x6C, 0x44, 0x5A});
  EXPECT_EQ(Hex(frames[1]), Hex(readFrame));
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);
  EXPECT_NE(ReadAll(dir.File("Option.ini")).find("CurrentCardNo=123456\r\n"), std::string::npos);
  const auto entries = LogEntriesOf(dir);
  EXPECT_TRUE(Contains(entries, "写卡成功, CardNo=156"));
  EXPECT_TRUE(Contains(entries, "房间(01)发卡成功"));
  EXPECT_EQ(entries.back(), "串口关闭成功" + sim.Link());
}

// Every card's serial is saved before the encoder is asked. When it cannot be
// saved, each request still gets its failure answer, nothing goes to the
// encoder, and the operator is told once what to do.
TEST_F(Headless, SerialCounterThatCannotBeSavedFailsEachIssueWithAnAnswer) {
  const std::string failed = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
                             "发卡失败：卡序号无法保存</ResultMessage><CardNo>0</CardNo></DoorResponse>\n";
  {
    EncoderSim sim(dir, "encoder");
    ASSERT_TRUE(sim.Ready() && sim.Command("blank"));
    WriteOptions("CurrentCardNo=5\r\n", "", sim.Link());
    ASSERT_EQ(chmod(dir.File("Option.ini").c_str(), 0444), 0);  // refused even to root
    auto quarvel = Start();
    ASSERT_TRUE(WaitForListener(port, 5s)) << quarvel->Err();
    EXPECT_EQ(Send(IssueRequestText("01")), failed);
    EXPECT_EQ(Send(IssueRequestText("02")), failed);
    EXPECT_TRUE(sim.Received().empty());
    quarvel->Signal(SIGTERM);
    EXPECT_EQ(quarvel->Wait(10s), 0);
    const std::string err = quarvel->Err();
    const std::string notice = "卡序号无法保存到 " + dir.File("Option.ini") + "（Permission denied），未写卡";
    EXPECT_EQ(err.find(notice), err.rfind(notice)) << err;
    EXPECT_NE(err.find(notice), std::string::npos) << err;
    EXPECT_NE(err.find("chown -R "), std::string::npos) << err;
    EXPECT_NE(ReadAll(dir.File("Option.ini")).find("CurrentCardNo=5\r\n"), std::string::npos);
  }

  // The service's user cannot write its folder at all: said at start, and each request answered.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  if (!NobodyCanRunTheProgram()) GTEST_SKIP() << "nobody cannot reach " << QUARVEL_BIN;
  ASSERT_EQ(chmod(dir.File("Option.ini").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  WriteOptions();
  ChildProcess service({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUARVEL_BIN,
                        "--headless", "--home", dir.Folder()},
                       dir.File("q.out"), dir.File("q.err"));
  port = WaitForReportedPort([&] { return service.Err(); }, 10s);
  ASSERT_TRUE(WaitForListener(port, 5s)) << service.Err();
  EXPECT_EQ(Send(IssueRequestText("01")), failed);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s), 0);
  EXPECT_NE(service.Err().find("程序目录 " + dir.Folder() + " 无法写入（Permission denied）：设置和日志将丢失，"
                               "并且在它可写之前无法发卡"),
            std::string::npos)
      << service.Err();
  EXPECT_NE(service.Err().find("卡序号无法保存到 " + dir.File("Option.ini") + "（Permission denied）"), std::string::npos)
      << service.Err();
}

// SIGTERM (systemctl stop or restart, a package upgrade) while a card is being
// written: the card is on the line and the counter moved, so the PMS must get
// its answer, or it asks for another card.
TEST_F(Headless, StopLetsTheCardBeingWrittenBeAnswered) {
  EncoderSim sim(dir, "encoder");
  std::unique_ptr<ChildProcess> quarvel;
  ASSERT_TRUE(StartOnBlankCard(sim, "CurrentCardNo=41\r\n", quarvel));
  PmsConnection pms(port);
  PmsConnection idle(port);
  ASSERT_TRUE(pms.Send(IssueRequestText("01") + std::string(1, '\0')));
  ASSERT_TRUE(sim.WaitForTrace("rx 53 33"));  // inside the 800 ms exchange
  quarvel->Signal(SIGTERM);
  bool closed = false;
  const auto answer = pms.Receive(10s, &closed);
  ASSERT_TRUE(answer.has_value()) << "cut off without an answer; closed: " << closed;
  EXPECT_NE(answer->find("<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage><CardNo>66</CardNo>"),
            std::string::npos)
      << *answer;
  EXPECT_TRUE(pms.ClosedByPeer(5s));
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  EXPECT_EQ(quarvel->Wait(10s), 0) << quarvel->Err();
  EXPECT_NE(ReadAll(dir.File("Option.ini")).find("CurrentCardNo=42\r\n"), std::string::npos);
  const auto status = Lines(quarvel->Out());
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back(), "接口监听服务器已经停止。");
}

// SIGTERM with XML PMS issues queued for the encoder: only the card under way
// is written; the rest give up without touching the encoder and are answered
// as failed, so the stop ends in order. On a prompt encoder and on a device
// server that never answers (each exchange there takes its whole time).
TEST_F(Headless, StopWithQueuedIssuesWritesOnlyTheCardUnderWay) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent device server" : "prompt encoder");
    TempDir home;
    EncoderSim sim(home, "encoder");
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Command("blank"));
    int serverPort = 0;
    const int server = ListenLoopback(0, 64, serverPort);  // connects, never answers
    const std::string encoder = silent ? "tcp://127.0.0.1:" + std::to_string(serverPort) : sim.Link();
    WriteAll(home.File("Option.ini"),
             "[SysOption]\r\nDoorlockPortNo=0\r\n[DoorlockOption]\r\nPortName=" + encoder + "\r\n");
    ChildProcess quarvel({QUARVEL_BIN, "--headless", "--home", home.Folder()}, home.File("quarvel.out"),
                         home.File("quarvel.err"));
    const int listener = WaitForReportedPort([&] { return quarvel.Err(); }, 10s);
    ASSERT_TRUE(WaitForListener(listener, 5s));

    const int requests = silent ? 12 : 16;
    std::vector<std::optional<std::string>> answers(requests);
    std::vector<std::thread> desks;
    for (int i = 0; i < requests; ++i)
      desks.emplace_back([&, i] { answers[i] = Exchange(listener, IssueRequestText(std::to_string(10 + i)), 60s); });
    std::this_thread::sleep_for(500ms);
    quarvel.Signal(SIGTERM);
    EXPECT_EQ(quarvel.Wait(20s), 0) << quarvel.Err();
    for (auto& t : desks) t.join();
    close(server);

    int written = 0, failed = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer.has_value()) << "cut off without an answer";
      if (answer->find("<ResultCode>200</ResultCode>") != std::string::npos) ++written;
      if (answer->find("<ResultCode>500</ResultCode>") != std::string::npos) ++failed;
    }
    EXPECT_EQ(written + failed, requests);
    EXPECT_GE(failed, requests - 2);  // at most the card under way and one that took the encoder just before
    const auto entries = LogEntriesOf(home);
    EXPECT_FALSE(Contains(entries, "Terminate Thread Timeout"));
    EXPECT_GE(std::count(entries.begin(), entries.end(), "接口监听服务器正在停止，本请求未执行"), requests - 2);
    if (!silent) {
      std::size_t writes = 0;
      for (const Bytes& frame : sim.Received()) writes += frame[1] == 0x33;
      EXPECT_EQ(writes, static_cast<std::size_t>(written));  // every card written was answered
    }
  }
}

// An answer that comes after the exchange's wait fails that card only; the
// next card must not count it with its own answer.
TEST_F(Headless, LateEncoderAnswerFailsOnlyItsOwnCard) {
  EncoderSim sim(dir, "encoder");
  std::unique_ptr<ChildProcess> quarvel;
  ASSERT_TRUE(StartOnBlankCard(sim, "", quarvel));
  ASSERT_TRUE(sim.Command("late"));
  EXPECT_NE(Send(IssueRequestText("01")).find("<ResultCode>500</ResultCode>"), std::string::npos);
  ASSERT_TRUE(sim.WaitForTrace("tx "));  // the late answer waits on the line
  EXPECT_NE(Send(IssueRequestText("02")).find("<ResultCode>200</ResultCode>"), std::string::npos);
  EXPECT_NE(Send(IssueRequestText("03")).find("<ResultCode>200</ResultCode>"), std::string::npos);
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);
}

TEST_F(Headless, DuplicateCardCarriesTheFirstCardsCheckInOnTheLine) {
  ChildProcess init({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("i.out"), dir.File("i.err"));
  ASSERT_EQ(init.Wait(10s), 0) << init.Err();
  EncoderSim sim(dir, "encoder");
  std::unique_ptr<ChildProcess> quarvel;
  ASSERT_TRUE(StartOnBlankCard(sim, "UseNativeDoorlockDb=1\r\n", quarvel));
  const auto issue = [&](const char* copy) {
    return Send(std::string("<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>07</e><f/>"
                            "<g>2008-03-05</g><h>14:07</h><i>2030-03-06</i><j>12:00</j><k>") +
                copy + "</k></Request>");
  };
  EXPECT_NE(issue("0").find("<ResultCode>200</ResultCode>"), std::string::npos);
  EXPECT_NE(issue("1").find("<ResultCode>200</ResultCode>"), std::string::npos);
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);

  // Check-in is bytes 3 to 7 of the block, 5 to 9 of the frame: the first card
  // starts now, and the duplicate starts where the first one did, not at the
  // requested 2008-03-05 14:07.
  const auto frames = sim.Received();
  ASSERT_EQ(frames.size(), 2u);
  const auto checkIn = [](const Bytes& frame) { return Hex(Bytes(frame.begin() + 5, frame.begin() + 10)); };
  EXPECT_NE(checkIn(frames[0]), "08 03 05 14 07");
  EXPECT_EQ(checkIn(frames[1]), checkIn(frames[0]));
  EXPECT_NE(frames[1][17], frames[0][17]);  // a serial of its own all the same
}

TEST_F(Headless, TwentyPmsConnectionsIssuingAtOnceEachGetTheirOwnCard) {
  EncoderSim sim(dir, "encoder");
  std::unique_ptr<ChildProcess> quarvel;
  ASSERT_TRUE(StartOnBlankCard(sim, "", quarvel));
  constexpr int kDesks = 20;
  std::vector<std::string> answers(kDesks);
  std::vector<std::thread> desks;
  for (int i = 0; i < kDesks; ++i)
    desks.emplace_back([&, i] {
      // Twenty exchanges one after the other: the last answer comes after some 17 s.
      answers[i] = Exchange(port,
                            "<Request type=\"IssueCard\"><a/><b/><c>00</c><d>01</d><e>" + std::to_string(10 + i) +
                                "</e><f/><g>2008-03-05</g><h>14:07</h><i>2008-03-06</i><j>12:00</j><k>0</k></Request>",
                            60s)
                       .value_or("");
    });
  for (auto& t : desks) t.join();
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);

  // Serials 2 to 21: their card numbers (sums of the BCD bytes) all differ.
  std::set<std::string> cardNos;
  for (const std::string& answer : answers) {
    EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << answer;
    const auto at = answer.find("<CardNo>");
    if (at != std::string::npos) cardNos.insert(answer.substr(at, answer.find("</CardNo>") - at));
  }
  EXPECT_EQ(cardNos.size(), static_cast<size_t>(kDesks));
  // Interleaved or torn frames would show as rejects and fewer whole frames.
  EXPECT_EQ(sim.Trace().find("reject"), std::string::npos) << sim.Trace();
  const auto frames = sim.Received();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kDesks));
  std::set<std::string> serials;
  for (const Bytes& frame : frames) serials.insert(Hex(Bytes(frame.begin() + 15, frame.begin() + 18)));
  EXPECT_EQ(serials.size(), static_cast<size_t>(kDesks));
  EXPECT_NE(ReadAll(dir.File("Option.ini")).find("CurrentCardNo=21\r\n"), std::string::npos);
}

TEST_F(Headless, AutomaticReaderReportsEachCardAndLeavesRoomForRequests) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  NotificationSink pms;
  WriteOptions("AutoReadDoorCard=1\r\nPmsServerPort=" + std::to_string(pms.Port()) + "\r\n", "", sim.Link());
  auto quarvel = Start();
  ASSERT_TRUE(WaitForListener(port, 5s));
  ASSERT_TRUE(sim.Command("card 00 00 07"));
  ASSERT_TRUE(pms.WaitForCount(1, 10s));
  ASSERT_TRUE(sim.Command("card 12 34 56"));
  ASSERT_TRUE(pms.WaitForCount(2, 10s));

  // An issue request waits for at most the poll under way, then gets the encoder.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_NE(Send("<Request type=\"IssueCard\"><a/><b/><c>0</c><d>1</d><e>01</e><f/><g>2008-03-05</g><h>14:07</h>"
                 "<i>2008-03-06</i><j>12:00</j><k>0</k></Request>")
                .find("<ResultCode>200</ResultCode>"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);

  const auto stopAsked = std::chrono::steady_clock::now();
  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 3s);  // at most the exchange under way
  const auto notes = pms.Messages();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0], "<HoxaRequest><DoorCardNo>7</DoorCardNo></HoxaRequest>");
  EXPECT_EQ(notes[1], "<HoxaRequest><DoorCardNo>156</DoorCardNo></HoxaRequest>");
}

}  // namespace
