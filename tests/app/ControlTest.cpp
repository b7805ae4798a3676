// The control socket of the running service, through quarvelctl and through
// raw connections: real service, real encoder-sim, real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "ChildProcess.h"
#include "ControlClientUnit.h"
#include "ControlServerUnit.h"
#include "EncoderSimFixture.h"
#include "Ports.h"
#include "ServiceProcess.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct CtlRun {
  int Status;
  std::string Out, Err;
};

CtlRun RunCtl(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), QUARVELCTL_BIN);
  ChildProcess ctl(args, dir.File("ctl.out"), dir.File("ctl.err"));
  ctl.CloseInput();
  const int status = ctl.Wait(60s);
  return {status, ctl.Out(), ctl.Err()};
}

// One control connection, JSON in and out.
class Control {
 public:
  explicit Control(const std::string& socketPath) {
    std::string error;
    connected_ = client_.Connect(socketPath, error) == TConnectResult::Connected;
  }
  bool Connected() const { return connected_; }
  bool Send(const std::string& line) { return client_.SendLine(line); }
  // The next object, or nullopt at the end of the connection or after `wait`.
  std::optional<json> Next(std::chrono::milliseconds wait = 10s) {
    std::string line;
    if (!client_.ReadLine(line, wait)) return std::nullopt;
    return json::parse(line);
  }
  // The reply to `request`, past any events before it.
  std::optional<json> Ask(const json& request, std::chrono::milliseconds wait = 10s) {
    if (!Send(request.dump())) return std::nullopt;
    while (auto object = Next(wait))
      if (object->contains("ok")) return object;
    return std::nullopt;
  }
  // True when the service closed the connection (not merely quiet).
  bool Closed() {
    std::string line;
    while (client_.ReadLine(line, 5s)) {
    }
    return !client_.TimedOut();
  }

 private:
  TControlClient client_;
  bool connected_ = false;
};

// Sends one PMS message on a connection of its own and gives the answer up to its NUL.
std::string Pms(int port, const std::string& message) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  const std::string framed = message + '\0';
  (void)!write(fd, framed.data(), framed.size());
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\0') answer += c;
  close(fd);
  return answer;
}

const std::string kIssue =
    "<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f>Guest</f><g>2026-12-15</g><h>14:00</h>"
    "<i>2026-12-16</i><j>12:00</j><k>0</k></Request>";

class ControlSocket : public ::testing::Test {
 protected:
  TempDir dir;
  int port = 0;  // quarvel takes a free one; set from the service once started
};

TEST_F(ControlSocket, StatusAndReadCardOnTheRunningService) {
  EncoderSim sim(dir, "encoder");
  EncoderSim second(dir, "encoder2");
  ASSERT_TRUE(sim.Ready() && second.Ready());
  ASSERT_TRUE(sim.Command("card 01 02 03"));
  ASSERT_TRUE(second.Command("card 10 20 30"));
  const std::string missing = dir.File("no-encoder");
  ServiceProcess service(dir, port, sim.Link(),
                         "[Encoder2]\r\nPortName=" + second.Link() + "\r\n[Encoder3]\r\nPortName=" + missing + "\r\n");
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();

  struct stat info {};
  ASSERT_EQ(stat(service.SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  const CtlRun text = RunCtl(dir, {"--home", dir.Folder(), "status"});
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find("listener: port " + std::to_string(port) + ", 0 PMS connections\n"), std::string::npos)
      << text.Out;
  EXPECT_NE(text.Out.find("encoder 1: " + sim.Link() + ", open\n"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("encoder 2: " + second.Link() + ", open\n"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("encoder 3: " + missing + ", not-open (No such file or directory)\n"), std::string::npos)
      << text.Out;
  EXPECT_NE(text.Out.find("cards today: 0\n"), std::string::npos) << text.Out;

  const CtlRun raw = RunCtl(dir, {"--home", dir.Folder(), "status", "--json"});
  ASSERT_EQ(raw.Status, 0) << raw.Err;
  const json status = json::parse(raw.Out);
  EXPECT_EQ(status["home"], dir.Folder());
  EXPECT_EQ(status["listener"]["port"], port);
  ASSERT_EQ(status["encoders"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status["encoders"][i]["encoder"], i + 1);
  EXPECT_EQ(status["encoders"][0]["port"], sim.Link());
  EXPECT_EQ(status["encoders"][0]["state"], "open");
  EXPECT_EQ(status["encoders"][1]["state"], "open");
  EXPECT_EQ(status["encoders"][2]["state"], "not-open");
  EXPECT_EQ(status["record_store"]["kind"], "sqlite");
  EXPECT_FALSE(status.contains("fias"));  // no FIAS link configured

  const CtlRun read = RunCtl(dir, {"--home", dir.Folder(), "read-card", "--encoder", "1"});
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_EQ(read.Out, "6\n");
  const CtlRun read2 = RunCtl(dir, {"--home", dir.Folder(), "read-card", "--encoder", "2"});
  EXPECT_EQ(read2.Status, 0) << read2.Err;
  EXPECT_EQ(read2.Out, std::to_string(0x10 + 0x20 + 0x30) + "\n");
  const CtlRun read4 = RunCtl(dir, {"--home", dir.Folder(), "read-card", "--encoder", "4"});
  EXPECT_EQ(read4.Status, 1);
  EXPECT_NE(read4.Err.find("no encoder 4 (encoders: 1 to 3)"), std::string::npos) << read4.Err;

  // The test dialog's write, through the socket: a card on the encoder, counted.
  Control control(service.SocketPath());
  ASSERT_TRUE(control.Connected());
  const auto written = control.Ask({{"cmd", "write-card"}, {"encoder", 2}, {"room", "07"}}, 30s);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["ok"], true) << written->dump();
  EXPECT_TRUE(second.WaitForTrace("rx 53 33 "));
  EXPECT_EQ(sim.Trace().find("rx 53 33 "), std::string::npos);
  EXPECT_EQ((*control.Ask({{"cmd", "status"}}))["status"]["cards_today"], 0);  // counts the PMS's cards only

  EXPECT_EQ(service.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(service.SocketPath()));
}

TEST_F(ControlSocket, QuarvelctlSaysWhatIsWrongByItsExitStatus) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  };
  const std::vector<Case> withoutService = {
      {{"--home", dir.Folder(), "status"}, 1, "no quarvel service runs on " + dir.Folder()},
      {{"--home", dir.Folder(), "watch"}, 1, "no quarvel service runs on"},
      {{"--home", dir.Folder()}, 2, "usage:"},
      {{"--home", dir.Folder(), "status", "--verbose"}, 2, "unexpected argument --verbose"},
      {{"--home", dir.Folder(), "watch", "--json"}, 2, "unexpected argument --json"},
      {{"--home", dir.Folder(), "read-card", "--encoder", "x"}, 2, "--encoder takes a number"},
      {{"--home", dir.Folder(), "read-card", "--encoder", "0"}, 2, "--encoder takes a number"},
  };
  for (const Case& c : withoutService) {
    const CtlRun run = RunCtl(dir, c.Args);
    EXPECT_EQ(run.Status, c.Status) << c.Args.back();
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
  }

  ServiceProcess service(dir, port, dir.File("no-encoder"));
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();
  const CtlRun other = RunCtl(dir, {"--home", dir.Folder(), "read-card", "--encoder", "9"});
  EXPECT_EQ(other.Status, 1);
  EXPECT_NE(other.Err.find("no encoder 9 (encoders: 1 to 1)"), std::string::npos) << other.Err;
  // No encoder on the port: said, not hung.
  const CtlRun failed = RunCtl(dir, {"--home", dir.Folder(), "read-card"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Err.find("no card read"), std::string::npos) << failed.Err;
}

TEST_F(ControlSocket, WatchShowsTheStatusThenACardsLinesAsTheyHappen) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  ServiceProcess service(dir, port, sim.Link());
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();

  ChildProcess watch({QUARVELCTL_BIN, "--home", dir.Folder(), "watch"}, dir.File("watch.out"), dir.File("watch.err"));
  ASSERT_TRUE(watch.WaitForOutput("listener: port " + std::to_string(port), 10s)) << watch.Err();
  const std::string answer = Pms(port, kIssue);
  EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << answer;
  EXPECT_TRUE(watch.WaitForOutput(" 房间(01)发卡成功\n", 10s)) << watch.Out();
  EXPECT_TRUE(watch.WaitForOutput("写卡成功, CardNo=", 10s)) << watch.Out();
  EXPECT_TRUE(watch.WaitForOutput("cards today 1\n", 10s)) << watch.Out();

  // The service goes: the watcher says so and ends.
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(watch.Wait(10s), 1);
  EXPECT_NE(watch.Out().find(" 接口监听服务器已经停止。\n"), std::string::npos) << watch.Out();
  EXPECT_NE(watch.Err().find("the service stopped"), std::string::npos);
}

TEST_F(ControlSocket, AStoppedWatcherHoldsUpNoPmsRequest) {
  ServiceProcess service(dir, port, dir.File("no-encoder"));
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();
  ChildProcess stopped({QUARVELCTL_BIN, "--home", dir.Folder(), "watch"}, dir.File("stopped.out"),
                       dir.File("stopped.err"));
  ASSERT_TRUE(stopped.WaitForOutput("listener: port", 10s)) << stopped.Err();
  stopped.Signal(SIGSTOP);
  Control live(service.SocketPath());
  ASSERT_TRUE(live.Ask({{"cmd", "watch"}}));

  // Long messages, each logged whole: far more than the stopped watcher's socket takes.
  constexpr int kRequests = 60;
  const std::string request = "<Request type=\"EraseCard\"><Pad>" + std::string(16000, 'x') + "</Pad></Request>";
  std::atomic<int> answered{0};
  std::vector<std::thread> pms;
  for (int i = 0; i < kRequests; ++i)
    pms.emplace_back([&] {
      if (Pms(port, request).find("<ResultCode>200</ResultCode>") != std::string::npos) ++answered;
    });
  for (auto& t : pms) t.join();
  EXPECT_EQ(answered.load(), kRequests);

  // The live watcher saw every one meanwhile.
  int erased = 0;
  while (erased < kRequests) {
    const auto event = live.Next(20s);
    ASSERT_TRUE(event) << "after " << erased << " lines";
    if ((*event)["event"] == "line" && (*event)["text"] == "注销卡成功") ++erased;
  }
  // Resumed, the stopped one gets what was kept for it, and is told of any it missed.
  stopped.Signal(SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = stopped.Out();
    std::size_t lines = 0;
    for (std::size_t at = out.find(" 注销卡成功\n"); at != std::string::npos; at = out.find(" 注销卡成功\n", at + 1)) ++lines;
    if (lines == kRequests || out.find(" lines missed") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = stopped.Out();
  EXPECT_TRUE(out.find(" lines missed") != std::string::npos || out.rfind(" 注销卡成功\n") != std::string::npos);
  EXPECT_EQ(Pms(port, "<Request type=\"EraseCard\"/>").find("<ResultCode>200</ResultCode>") != std::string::npos, true);
}

TEST_F(ControlSocket, FiftyConnectionsAtOnceGetAFewDozenAndARefusal) {
  ServiceProcess service(dir, port, dir.File("no-encoder"));
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();
  std::vector<std::unique_ptr<Control>> controls;
  for (int i = 0; i < 50; ++i) controls.push_back(std::make_unique<Control>(service.SocketPath()));
  int served = 0, refused = 0;
  for (auto& control : controls) {
    ASSERT_TRUE(control->Connected());
    // A refused one may be closed before its request is sent: its reply came first.
    control->Send(json{{"cmd", "status"}}.dump());
    const auto reply = control->Next();
    if (reply && (*reply)["ok"] == true) {
      ++served;
    } else if (reply && reply->value("error", std::string()).find("too many control connections") != std::string::npos) {
      ++refused;
      EXPECT_TRUE(control->Closed());
    }
  }
  EXPECT_EQ(served, static_cast<int>(TControlServer::kMaxConnections));
  EXPECT_EQ(refused, 50 - served);
  // The PMS is served all the while; once the connections go, a new one is taken.
  EXPECT_NE(Pms(port, "<Request type=\"EraseCard\"/>").find("<ResultCode>200</ResultCode>"), std::string::npos);
  controls.clear();
  std::this_thread::sleep_for(200ms);
  Control again(service.SocketPath());
  const auto reply = again.Ask({{"cmd", "status"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(ControlSocket, AMalformedOrOversizedLineClosesThatConnectionOnly) {
  ServiceProcess service(dir, port, dir.File("no-encoder"));
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();
  Control watcher(service.SocketPath());
  ASSERT_TRUE(watcher.Ask({{"cmd", "watch"}}));

  struct Case {
    std::string Line;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"status", "malformed request"},
      {"[\"status\"]", "malformed request"},
      {"{\"cmd\": \"status\"", "malformed request"},
      {std::string(70 * 1024, '{'), "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    Control bad(service.SocketPath());
    ASSERT_TRUE(bad.Send(c.Line));
    const auto reply = bad.Next();
    ASSERT_TRUE(reply) << c.Error;
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_NE((*reply)["error"].get<std::string>().find(c.Error), std::string::npos) << reply->dump();
    EXPECT_TRUE(bad.Closed()) << c.Error;
  }
  // A well-formed request the service does not know is refused; the connection stays.
  Control unknown(service.SocketPath());
  const auto refused = unknown.Ask({{"cmd", "reboot"}, {"id", 7}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["id"], 7);
  EXPECT_EQ((*unknown.Ask({{"cmd", "status"}}))["ok"], true);
  // The watcher was not touched.
  const auto status = watcher.Ask({{"cmd", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"]["listener"]["port"], port);
}

// In the process: a watcher that reads nothing is told exactly how many lines
// it missed, where it missed them; a view that attaches later gets the recent ones.
TEST(ControlServer, AWatcherThatFallsBehindIsToldWhatItMissed) {
  TempDir dir;
  TControlServer server(dir.Folder());
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  Control watcher(server.SocketPath());
  ASSERT_TRUE(watcher.Ask({{"cmd", "watch"}}));

  constexpr int kLines = 5000;
  const std::string pad(1500, 'p');
  for (int i = 0; i < kLines; ++i) server.Activity("line " + std::to_string(i) + " " + pad);

  int next = 0, shown = 0;
  std::size_t missed = 0;
  while (next < kLines) {
    const auto event = watcher.Next(10s);
    ASSERT_TRUE(event) << "stuck at line " << next;
    if ((*event)["event"] == "missed") {
      missed += (*event)["count"].get<std::size_t>();
      next += (*event)["count"].get<int>();
    } else if ((*event)["event"] == "line") {
      const std::string text = (*event)["text"];
      ASSERT_EQ(text.substr(0, text.find(' ', 5)), "line " + std::to_string(next));
      ++next;
      ++shown;
    }
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(missed, 0u);
  EXPECT_EQ(shown + static_cast<int>(missed), kLines);

  Control late(server.SocketPath());
  ASSERT_TRUE(late.Ask({{"cmd", "watch"}, {"backlog", true}}));
  std::vector<std::string> backlog;
  while (backlog.size() < TControlServer::kBacklogLines) {
    const auto event = late.Next(10s);
    ASSERT_TRUE(event);
    if ((*event)["event"] == "line") backlog.push_back((*event)["text"]);
  }
  EXPECT_EQ(backlog.front().rfind("line " + std::to_string(kLines - TControlServer::kBacklogLines) + " ", 0), 0u);
  EXPECT_EQ(backlog.back().rfind("line " + std::to_string(kLines - 1) + " ", 0), 0u);
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(server.SocketPath()));
}

}  // namespace
