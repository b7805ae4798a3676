// Modes 2 to 4 end to end: the framework entry installs the device and
// selects the mode, the window's listener serves a real loopback connection,
// and the connection is closed after one message whatever KeepConnection holds.
#include "FrameworkUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "FakeDevices.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "RequestBuilder.h"
#include "ServerControlUnit.h"
#include "SysOptionUnit.h"

namespace {

// Sends `bytes` in one write and reads until the server closes the
// connection; a connection still open after the limit leaves `closed` false.
struct Exchange {
  std::string received;
  bool closed = false;
};
Exchange Talk(int port, const std::string& bytes) {
  Exchange result;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) result.received.append(buffer, static_cast<size_t>(n));
    result.closed = n == 0;
  }
  close(fd);
  return result;
}

// The window's part in a test: start the listener, let the test talk, stop it.
class ListeningApplication : public TApplication {
 public:
  std::function<void(int port)> whileListening;
  std::vector<std::string> statusLines;
  int modeSeen = 0;

  void RunMainForm() override {
    modeSeen = InterfaceMode;
    TServerControl control([this](const std::string& line) { statusLines.push_back(line); });
    control.StartServer();
    whileListening(control.TCPServer()->LocalPort());
    control.StopServer();
  }
};

class ModesListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the selected mode's port is usable, so a listener on any other
    // mode's option fails to start.
    sys.DoorlockPortNo = sys.PolicePortNo = sys.MemberPortNo = sys.HandPortNo = -1;
    SysOption = &sys;
    KeepConnection = true;  // must not keep a connection open outside door lock mode
  }
  void TearDown() override {
    SysOption = nullptr;
    KeepConnection = false;
    InterfaceMode = 0;
    PoliceDevice = nullptr;
    MemberDevice = nullptr;
    HandDevice = nullptr;
  }

  // Runs the entry with two messages back to back on one connection.
  Exchange Serve(const std::function<void(TApplication&)>& entry, const std::string& message) {
    Exchange exchange;
    app.whileListening = [&](int port) {
      const std::string framed = message + '\0';
      exchange = Talk(port, framed + framed);
    };
    entry(app);
    return exchange;
  }

  TempDir dir;
  LogCapture log{dir};
  TSysOption sys{dir.File("Option.ini")};
  ListeningApplication app;
};

TEST_F(ModesListenerTest, PoliceModeAnswersOnceAndCloses) {
  sys.PolicePortNo = 0;
  FakePolice device;
  const Exchange e = Serve([&](TApplication& a) { RunPoliceInterface(a, &device); }, "<Query/>");
  EXPECT_EQ(app.modeSeen, 2);
  EXPECT_EQ(PoliceDevice, &device);
  EXPECT_EQ(e.received, std::string("<PoliceResponse></PoliceResponse>") + '\0');
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(device.queries, 1);
  EXPECT_EQ(app.statusLines, (std::vector<std::string>{"公安接口监听服务器已经启动...", "接口监听服务器已经停止。"}));
}

TEST_F(ModesListenerTest, MemberModeAnswersOnceAndCloses) {
  sys.MemberPortNo = 0;
  FakeMemberCard device;
  const Exchange e = Serve([&](TApplication& a) { RunMemberInterface(a, &device); },
                           Request("PrintMemberCard", {"h", "88888888", "当前消费:100"}));
  EXPECT_EQ(app.modeSeen, 3);
  EXPECT_EQ(MemberDevice, &device);
  EXPECT_EQ(e.received, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>打印卡成功"
                        "</ResultMessage><CardNo></CardNo><ExpireDate></ExpireDate><GuestName></GuestName><Score>"
                        "</Score><Password></Password></DoorResponse>" + std::string(1, '\0'));
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(device.calls, std::vector<std::string>{"PrintCard 88888888|当前消费:100"});
  EXPECT_EQ(app.statusLines, (std::vector<std::string>{"会员卡接口监听服务器已经启动...", "接口监听服务器已经停止。"}));
}

TEST_F(ModesListenerTest, HandModeAnswersOnceAndCloses) {
  sys.HandPortNo = 0;
  FakeHandCard device;
  const Exchange e = Serve([&](TApplication& a) { RunHandInterface(a, &device); }, Request("ReadHand", {}));
  EXPECT_EQ(app.modeSeen, 4);
  EXPECT_EQ(HandDevice, &device);
  EXPECT_EQ(e.received, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读手牌卡成功"
                        "</ResultMessage><HandNo>H17</HandNo></DoorResponse>" + std::string(1, '\0'));
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(device.calls, std::vector<std::string>{"ReadHand"});
  EXPECT_EQ(app.statusLines, (std::vector<std::string>{"手牌接口监听服务器已经启动...", "接口监听服务器已经停止。"}));
}

// A request the handler cannot read closes the connection without a word,
// and the listener goes on serving the next one.
TEST_F(ModesListenerTest, UnreadableRequestClosesWithoutAnswer) {
  sys.MemberPortNo = 0;
  FakeMemberCard device;
  std::vector<Exchange> exchanges;
  app.whileListening = [&](int port) {
    exchanges.push_back(Talk(port, Request("ReadMemberCard", {"h", "x"}) + '\0'));
    exchanges.push_back(Talk(port, std::string("not xml") + '\0'));
    exchanges.push_back(Talk(port, Request("ReadMemberCard", {"h", "1"}) + '\0'));
  };
  RunMemberInterface(app, &device);
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].received, "");
  EXPECT_TRUE(exchanges[0].closed);
  EXPECT_EQ(exchanges[1].received, "");
  EXPECT_TRUE(exchanges[1].closed);
  EXPECT_NE(exchanges[2].received.find("<ResultCode>200</ResultCode>"), std::string::npos);
  EXPECT_TRUE(exchanges[2].closed);
}

// A device call that never returns holds its connection thread for ever:
// closing the window or stopping the service must end all the same, reported
// at the 5 s limit and with the process ended 5 s later.
TEST_F(ModesListenerTest, StopEndsTheProcessWhenADeviceCallNeverReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sys.HandPortNo = 0;
  EXPECT_EXIT(
      {
        struct StuckHand : TBaseHandCard {
          std::atomic<bool> entered{false};
          bool ReadHand(std::string&) override {
            entered = true;
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
          }
        } device;
        app.whileListening = [&](int port) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<uint16_t>(port));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const std::string request = Request("ReadHand", {}) + '\0';
          if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            std::_Exit(10);
          for (int i = 0; i < 1000 && !device.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!device.entered) std::_Exit(11);
        };
        alarm(60);  // a stop that waits for ever ends here, as a failure
        RunHandInterface(app, &device);
        std::_Exit(0);  // the stop returned: the stuck call was waited for, or left running
      },
      ::testing::ExitedWithCode(TServerControl::kStopTimeoutExitStatus),
      "Terminate Thread Timeout.*exiting with status 3");
}

TEST_F(ModesListenerTest, EntriesWithoutDeviceKeepTheInstalledOne) {
  FakePolice police;
  FakeMemberCard member;
  FakeHandCard hand;
  PoliceDevice = &police;
  MemberDevice = &member;
  HandDevice = &hand;
  struct Entry {
    std::function<void(TApplication&)> run;
    int mode;
  };
  const Entry entries[] = {{[](TApplication& a) { RunPoliceInterface(a, nullptr); }, 2},
                           {[](TApplication& a) { RunMemberInterface(a, nullptr); }, 3},
                           {[](TApplication& a) { RunHandInterface(a, nullptr); }, 4}};
  struct Recording : TApplication {
    int modeSeen = 0;
    void RunMainForm() override { modeSeen = InterfaceMode; }
  };
  for (const Entry& entry : entries) {
    Recording recording;
    entry.run(recording);
    EXPECT_EQ(recording.modeSeen, entry.mode);
  }
  EXPECT_EQ(PoliceDevice, &police);
  EXPECT_EQ(MemberDevice, &member);
  EXPECT_EQ(HandDevice, &hand);
}

}  // namespace
