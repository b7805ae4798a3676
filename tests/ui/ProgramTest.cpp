// quarvel itself, started without --headless: the window's start-up path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "ControlClientUnit.h"
#include "EncoderSimFixture.h"
#include "LogCapture.h"
#include "PmsConnection.h"
#include "Ports.h"
#include "ServiceProcess.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

bool Listening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProgramTest, WindowStartsAndListensWithoutAnEncoder) {
  TempDir home;
  // A port that cannot open: the window opens and listens all the same.
  WriteAll(home.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\n[DoorlockOption]\r\nPortName=" +
                                        home.File("no-encoder") + "\r\n");
  ChildProcess quarvel({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", QUARVEL_BIN, "--home", home.Folder()},
                       home.File("out"), home.File("err"));
  const int port = WaitForReportedPort([&] { return quarvel.Err(); }, 20s);
  ASSERT_NE(port, 0) << quarvel.Err();
  EXPECT_TRUE(Listening(port, 20s)) << quarvel.Err();
  EXPECT_TRUE(quarvel.Running()) << quarvel.Err();
}

TEST(ProgramTest, WithoutADisplayTheWindowIsRefusedPlainly) {
  // No display named at all, and one named that nobody serves (Qt would abort, status 134).
  const std::string unserved = ":5917";
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X5917"));
  const struct {
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{}, "quarvel: no display for the operator window; use --headless\n"},
      {{"DISPLAY=" + unserved},
       "quarvel: no display for the operator window (DISPLAY=" + unserved + " cannot be opened); use --headless\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir home;
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {QUARVEL_BIN, "--home", home.Folder()});
    ChildProcess quarvel(argv, home.File("out"), home.File("err"));
    EXPECT_EQ(quarvel.Wait(20s), 2);
    EXPECT_EQ(quarvel.Err(), c.err);
    EXPECT_FALSE(std::filesystem::exists(home.File("Option.ini"))) << "nothing starts before the platform";
  }
}

std::vector<std::string> LogEntriesIn(const TempDir& home) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(home.Path()))
    if (entry.path().extension() == ".LOG") all += ReadAll(entry.path().string());
  return LogEntries(all);
}

// A session logout, kill or Ctrl-C stops the window's program as closing the
// window does, without the password: the request in flight gets its answer,
// the listener stops before the encoder closes, and the status is 0.
TEST(ProgramTest, StopSignalsEndTheWindowInOrderWithoutThePassword) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir home;
    EncoderSim sim(home, "encoder");
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Command("blank"));
    WriteAll(home.File("Option.ini"),
             "[SysOption]\r\nDoorlockPortNo=0\r\n[DoorlockOption]\r\nPortName=" + sim.Link() + "\r\n");
    ChildProcess quarvel({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", QUARVEL_BIN, "--home", home.Folder()},
                         home.File("out"), home.File("err"));
    const int port = WaitForReportedPort([&] { return quarvel.Err(); }, 20s);
    ASSERT_NE(port, 0) << quarvel.Err();
    ASSERT_TRUE(Listening(port, 20s)) << quarvel.Err();

    PmsConnection pms(port);
    ASSERT_TRUE(pms.Send(std::string("<R type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f/><g>2026-12-16</g>"
                                      "<h>14:00</h><i>2026-12-17</i><j>12:00</j><k>0</k></R>") +
                         std::string(1, '\0')));
    // The encoder exchange takes 800 ms: the signal comes while it runs.
    const auto received = [&] {
      const auto entries = LogEntriesIn(home);
      return std::any_of(entries.begin(), entries.end(), [](const std::string& e) { return e.rfind("收到消息", 0) == 0; });
    };
    for (int i = 0; i < 1000 && !received(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(received());
    quarvel.Signal(signal);

    const auto answer = pms.Receive(20s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage>"), std::string::npos)
        << *answer;
    EXPECT_EQ(quarvel.Wait(30s), 0) << quarvel.Err();

    const auto entries = LogEntriesIn(home);
    const auto at = [&](const std::string& text) {
      return std::find(entries.begin(), entries.end(), text) - entries.begin();
    };
    ASSERT_LT(at("完成一次操作"), static_cast<long>(entries.size()));
    ASSERT_LT(at("串口关闭成功" + sim.Link()), static_cast<long>(entries.size()));
    EXPECT_LT(at("房间(01)发卡成功"), at("串口关闭成功" + sim.Link()));
    EXPECT_LT(at("完成一次操作"), at("串口关闭成功" + sim.Link()));
  }
}

// On the folder of a running service the window shows that service instead
// of running a second one on the busy port, and leaves it running.
TEST(ProgramTest, WindowOnARunningServicesFolderAttachesToIt) {
  TempDir home;
  ServiceProcess service(home, 0, home.File("no-encoder"));
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  ChildProcess window({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", QUARVEL_BIN, "--home", home.Folder()},
                      home.File("window.out"), home.File("window.err"));
  // The service sees the window watch it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int watchers = 0;
  while (watchers == 0 && std::chrono::steady_clock::now() < deadline) {
    TControlClient client;
    std::string error, line;
    if (client.Connect(service.SocketPath(), error) == TConnectResult::Connected &&
        client.SendLine(R"({"cmd":"status"})") && client.ReadLine(line, 5s))
      watchers = nlohmann::json::parse(line)["status"]["control"]["watchers"].get<int>();
    if (watchers == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(watchers, 1) << window.Err();
  // It opened no encoder and no listener of its own: the service's log (GBK) has one
  // "串口打开失败 ReturnValue=-1", the service's.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(home.Path()))
    if (entry.path().extension() == ".LOG") log += ReadAll(entry.path().string());
  std::size_t opens = 0;
  for (std::size_t at = log.find(" ReturnValue=-1"); at != std::string::npos; at = log.find(" ReturnValue=-1", at + 1))
    ++opens;
  EXPECT_EQ(opens, 1u) << log;
  // The service stops under it: the window stays, and the service starts again beside it.
  EXPECT_EQ(service.Stop(), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(window.Running()) << window.Err();
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  EXPECT_TRUE(window.Running());
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
