// The control socket of the running service, through quarvelctl and through
// raw connections: real service, real encoder-sim, real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "BaseDoorlockUnit.h"
#include "ChildProcess.h"
#include "ControlClientUnit.h"
#include "ControlServerUnit.h"
#include "EncoderClaimUnit.h"
#include "EncoderSimFixture.h"
#include "GlobalUnit.h"
#include "Ports.h"
#include "ServiceProcess.h"
#include "SysOptionUnit.h"
#include "TempDir.h"
#include "TextCodec.h"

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

  // The start-up probe's connection may not be counted out yet.
  const std::string listener = "listener: port " + std::to_string(port) + ", 0 PMS connections\n";
  CtlRun text = RunCtl(dir, {"--home", dir.Folder(), "status"});
  for (int i = 0; i < 100 && text.Out.find(listener) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = RunCtl(dir, {"--home", dir.Folder(), "status"});
  }
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find(listener), std::string::npos) << text.Out;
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
  // Opened at start-up, but neither record-store option is on: no records are kept.
  EXPECT_EQ(status["record_store"]["kind"], "none");
  EXPECT_NE(text.Out.find("record store: none\n"), std::string::npos) << text.Out;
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

// A test write whose turn comes after another write on its encoder would land
// on the card just made: it fails. A read waits its turn as before, and a write
// asked once the encoder is free is done.
TEST_F(ControlSocket, AWriteQueuedBehindAnotherWriteFailsAndReadsStillWait) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready() && sim.Command("blank") && sim.Command("delay 400"));
  ServiceProcess service(dir, port, sim.Link(), "UseNativeDoorlockDb=1\r\n");
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  Control first(service.SocketPath()), second(service.SocketPath()), reader(service.SocketPath());
  ASSERT_TRUE(first.Send(json{{"cmd", "write-card"}, {"encoder", 1}}.dump()));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(second.Send(json{{"cmd", "write-card"}, {"encoder", 1}}.dump()));
  ASSERT_TRUE(reader.Send(json{{"cmd", "read-card"}, {"encoder", 1}}.dump()));
  const auto made = first.Next(30s), refused = second.Next(30s), read = reader.Next(30s);
  ASSERT_TRUE(made && refused && read);
  EXPECT_EQ((*made)["ok"], true) << made->dump();
  EXPECT_EQ((*refused)["ok"], false) << refused->dump();
  EXPECT_EQ((*refused)["error"].get<std::string>().rfind("encoder 1 is writing another card (", 0), 0u)
      << refused->dump();
  EXPECT_EQ((*read)["ok"], true) << read->dump();
  EXPECT_EQ((*read)["card"], (*made)["card"]);
  const auto trace = sim.Trace();
  size_t writes = 0;
  for (size_t at = trace.find("rx 53 33 "); at != std::string::npos; at = trace.find("rx 53 33 ", at + 1)) ++writes;
  EXPECT_EQ(writes, 1u) << trace;

  const auto again = second.Ask({{"cmd", "write-card"}, {"encoder", 1}}, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true) << again->dump();
  // With a record-store option on, the status names the store.
  const auto status = second.Ask({{"cmd", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"]["record_store"]["kind"], "sqlite") << status->dump();
  EXPECT_EQ(service.Stop(), 0);
}

// Eight operators writing test cards without pause never keep the PMS from
// making keys: each XML key waits for the test card under way, and is made.
TEST_F(ControlSocket, TestWritesInALoopNeverRefuseAPmsKey) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready() && sim.Command("blank"));
  ServiceProcess service(dir, port, sim.Link());
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  port = service.Port();
  std::atomic<bool> done = false;
  std::atomic<int> testCards = 0;
  std::vector<std::jthread> operators;
  for (int i = 0; i < 8; ++i)
    operators.emplace_back([&] {
      Control control(service.SocketPath());
      while (control.Connected() && !done) {
        const auto reply = control.Ask({{"cmd", "write-card"}, {"room", "99"}}, 30s);
        if (!reply) break;
        if ((*reply)["ok"] == true) ++testCards;
      }
    });
  const auto testCardsBy = std::chrono::steady_clock::now() + 10s;
  while (testCards == 0 && std::chrono::steady_clock::now() < testCardsBy) std::this_thread::sleep_for(10ms);
  ASSERT_GT(testCards.load(), 0);
  for (int key = 0; key < 4; ++key) {
    const std::string answer = Pms(port, kIssue);
    EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << "key " << key << ": " << answer;
  }
  const int before = testCards.load();
  const auto moreBy = std::chrono::steady_clock::now() + 10s;
  while (testCards == before && std::chrono::steady_clock::now() < moreBy) std::this_thread::sleep_for(10ms);
  EXPECT_GT(testCards.load(), before) << "test writes go on between the keys";
  done = true;
  operators.clear();
  EXPECT_EQ(service.Stop(), 0);
}

// A PMS request and a stranger's HTTP path that carry control characters and
// a stamped line of their own: every line of the day log is still one of ours,
// and quarvelctl shows the path as one line that moves no cursor.
TEST_F(ControlSocket, TextsFromOutsideReachTheLogAndTheStatusEscaped) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("card 01 02 03"));
  const int http = FreePort();
  ServiceProcess service(dir, port, sim.Link(), "[HttpsServer]\r\nListen=127.0.0.1:" + std::to_string(http) + "\r\n");
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  ASSERT_TRUE(WaitForListener(http, 10s));

  const std::string forged = "\r\n2026-12-16 10:00:00 房间(999)发卡成功\r\n";
  std::string issue = kIssue;
  issue.replace(issue.find("<f>Guest</f>"), 12, "<f>Gu\test" + forged + "</f>");
  const std::string answer = Pms(service.Port(), issue);
  EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << answer;

  const int fd = ConnectLoopback(http);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /x%1b%5b31mRED%0aFORGED HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::string reply;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  // The server refuses a path with control characters; the status it shows
  // (its last request, the listener) still moves no cursor and starts no line.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;

  const CtlRun status = RunCtl(dir, {"--home", dir.Folder(), "status"});
  ASSERT_FALSE(status.Out.empty());
  EXPECT_EQ(status.Out.find('\x1B'), std::string::npos) << status.Out;
  EXPECT_EQ(status.Out.find("\nFORGED"), std::string::npos) << status.Out;
  EXPECT_EQ(service.Stop(), 0);

  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Folder()))
    if (entry.path().extension() == ".LOG") log += GbkToUtf8(ReadAll(entry.path().string()));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find('\x1B'), std::string::npos);
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  bool quoted = false;
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t end = log.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(pos, end - pos);
    pos = end + 2;
    ASSERT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    const std::string text = line.substr(20);
    EXPECT_FALSE(text.starts_with("房间(999)") || std::regex_search(text, stamp)) << line;
    quoted = quoted || text == "| 2026-12-16 10:00:00 房间(999)发卡成功";
  }
  EXPECT_TRUE(quoted) << log;
}

// The socket's name taken over while the service runs (removed and bound
// again by someone else): the service's stop leaves that socket alone.
TEST_F(ControlSocket, StopRemovesOnlyTheSocketFileTheServiceMade) {
  ServiceProcess service(dir, port, dir.File("no-encoder"));
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  ASSERT_EQ(unlink(service.SocketPath().c_str()), 0);
  const int other = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, service.SocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct stat before {};
  ASSERT_EQ(stat(service.SocketPath().c_str(), &before), 0);

  EXPECT_EQ(service.Stop(), 0);
  struct stat after {};
  ASSERT_EQ(stat(service.SocketPath().c_str(), &after), 0) << "the other socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(other);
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
  EXPECT_NE(other.Err.find("no encoder 9 (encoders: 1)"), std::string::npos) << other.Err;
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
    } else if (reply && reply->value("error", std::string()).find("too many control connections from uid " +
                                                                   std::to_string(getuid())) != std::string::npos) {
      ++refused;
      EXPECT_TRUE(control->Closed());
    }
  }
  // One user here: its share, below the total, so that another user still gets in.
  EXPECT_EQ(served, static_cast<int>(TControlServer::kMaxConnectionsPerUser));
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
  server.ModulesReady();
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

// A door lock whose card calls take `delay` (or, `stuck`, far longer), counting how many run at once.
class SlowDoorlock : public TBaseDoorlock {
 public:
  bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                 TDateTime, TDateTime, TDateTime, TDateTime, bool, int64_t& CardNo) override {
    return Run(CardNo) && !failWrites.load();
  }
  bool ReadCard(int64_t& CardNo) override { return Run(CardNo); }

  std::atomic<int> started{0}, finished{0}, maxAtOnce{0};
  std::atomic<bool> failWrites{false}, stuck{false};
  std::atomic<int> delayMs{50};

 private:
  bool Run(int64_t& cardNo) {
    ++started;
    const int now = ++atOnce_;
    for (int seen = maxAtOnce.load(); now > seen && !maxAtOnce.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(stuck.load() ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(delayMs.load()));
    --atOnce_;
    cardNo = ++finished;
    return true;
  }
  std::atomic<int> atOnce_{0};
};

// The control server in this process, on a door lock of the test's own.
class ControlCards : public ::testing::Test {
 protected:
  ControlCards() : sys(dir.File("Option.ini")) {
    SysOption = &sys;
    DoorlockDevice = &device;
  }
  ~ControlCards() override {
    DoorlockDevice = nullptr;
    SysOption = nullptr;
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  TempDir dir;
  SlowDoorlock device;
  TSysOption sys;
};

// 31 connections, a test write and then reads, and a PMS request for the same
// encoder: they go one at a time, the PMS waits for the one under way only,
// and a key link meeting the test write is told the encoder is busy.
TEST_F(ControlCards, RequestsOfAllConnectionsRunOneAtATimeBehindThePms) {
  TControlServer server(dir.Folder());
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  server.ModulesReady();
  constexpr int kWriters = 31;
  std::vector<std::unique_ptr<Control>> writers;
  // One write, then reads: a write queued behind a write would fail.
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Control>(server.SocketPath()));
    ASSERT_TRUE(writers.back()->Send(
        (i == 0 ? json{{"cmd", "write-card"}, {"room", std::to_string(i)}} : json{{"cmd", "read-card"}}).dump()));
  }
  ASSERT_TRUE(WaitFor([&] { return device.started.load() > 0; }));
  EXPECT_FALSE(TryClaimEncoder(1, "key link"));

  const int before = device.finished.load();
  std::optional<TEncoderClaim> pms = ClaimEncoder(1, TClaimPriority::Pms, "PMS", {}, 10s);
  ASSERT_TRUE(pms);
  EXPECT_LE(device.finished.load() - before, 2) << "the PMS waited behind the test writes";
  int64_t cardNo = 0;
  device.ReadCard(cardNo);
  pms.reset();

  for (auto& writer : writers) {
    const auto reply = writer->Next(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  }
  EXPECT_EQ(device.maxAtOnce.load(), 1);
  EXPECT_EQ(device.finished.load(), kWriters + 1);
  server.Stop();
}

// The log line of a test write says where the card opens, for how long, and who made it.
TEST_F(ControlCards, ATestWriteIsLoggedWithRoomValidityAndCaller) {
  TControlServer server(dir.Folder());
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  server.ModulesReady();
  Control watcher(server.SocketPath());
  ASSERT_TRUE(watcher.Ask({{"cmd", "watch"}}));
  const std::string caller = "uid " + std::to_string(getuid()) + " app_tests (pid " + std::to_string(getpid()) + ")";
  struct Case {
    bool Fails;
    std::string Outcome;
  };
  for (const Case& c : {Case{false, "写卡成功, CardNo=1"}, Case{true, "写卡失败"}}) {
    device.failWrites = c.Fails;
    Control writer(server.SocketPath());
    const auto reply = writer.Ask({{"cmd", "write-card"},
                                   {"room", "07"},
                                   {"copy", c.Fails},
                                   {"check_in", "2030-01-02 10:00:00"},
                                   {"check_out", "2030-01-05 12:00:00"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], !c.Fails);
    const std::string expected = "测试写卡(" + caller + "): 房间000107" + (c.Fails ? "(复制)" : "") +
                                 ", 有效期2030-01-02 10:00:00至2030-01-05 12:00:00, " + c.Outcome;
    bool seen = false;
    while (!seen) {
      const auto event = watcher.Next(10s);
      ASSERT_TRUE(event) << expected;
      seen = (*event)["event"] == "line" && (*event)["text"] == expected;
    }
  }
  server.Stop();
}

// One user's connections leave room for others, a connection that asks
// nothing is closed with a word, and quarvelctl shows the refusal it got.
TEST_F(ControlCards, OneUserCannotShutOthersOut) {
  constexpr auto kIdle = 3000ms;
  TControlServer server(dir.Folder(), kIdle);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  server.ModulesReady();
  // Shorter than the card read below.
  device.delayMs = 4000;

  std::vector<std::unique_ptr<Control>> mine;
  for (std::size_t i = 0; i < TControlServer::kMaxConnectionsPerUser; ++i) {
    mine.push_back(std::make_unique<Control>(server.SocketPath()));
    ASSERT_TRUE(mine.back()->Ask({{"cmd", "status"}})) << i;
  }
  // Whether the refusal comes before or after its request went out.
  for (int i = 0; i < 3; ++i) {
    const CtlRun refused = RunCtl(dir, {"--home", dir.Folder(), "status"});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_NE(refused.Err.find("too many control connections from uid " + std::to_string(getuid()) + " (at most 32"),
              std::string::npos)
        << refused.Err;
  }

  // A watcher and one waiting for its card outlast the idle time; the others are told and closed.
  ASSERT_TRUE(mine[0]->Ask({{"cmd", "watch"}}));
  ASSERT_TRUE(mine[1]->Send(json{{"cmd", "read-card"}}.dump()));
  const auto read = mine[1]->Ask({{"cmd", "status"}}, 10s);  // answered after the card
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["reply"], "read-card");
  EXPECT_EQ((*read)["ok"], true) << read->dump();
  for (std::size_t i = 2; i < mine.size(); ++i) {
    const auto last = mine[i]->Next(5s);
    ASSERT_TRUE(last) << i;
    EXPECT_EQ((*last)["ok"], false);
    EXPECT_NE((*last)["error"].get<std::string>().find("closed: no request for 3 s"), std::string::npos)
        << last->dump();
    EXPECT_TRUE(mine[i]->Closed());
  }
  const CtlRun again = RunCtl(dir, {"--home", dir.Folder(), "status"});
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_TRUE(mine[0]->Ask({{"cmd", "status"}}));
  server.Stop();
}

// A stop answers the card requests still waiting and waits for the one under way only.
TEST_F(ControlCards, AStopAnswersTheWaitingRequests) {
  device.delayMs = 300;
  TControlServer server(dir.Folder());
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  server.ModulesReady();
  constexpr int kReaders = 5;
  std::vector<std::unique_ptr<Control>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Control>(server.SocketPath()));
    ASSERT_TRUE(readers.back()->Send(json{{"cmd", "read-card"}}.dump()));
  }
  ASSERT_TRUE(WaitFor([&] { return device.started.load() > 0; }));
  server.Stop();
  int done = 0, stopping = 0;
  for (auto& reader : readers) {
    const auto reply = reader->Next(1s);
    ASSERT_TRUE(reply);
    if ((*reply)["ok"] == true) ++done;
    if (reply->value("error", std::string()) == "the service is stopping") ++stopping;
  }
  EXPECT_EQ(device.started.load(), done);
  EXPECT_LE(done, 2);
  EXPECT_EQ(done + stopping, kReaders);
}

// A card request that never ends does not hold the stop: past the limit the
// process ends, as a PMS stop does.
TEST_F(ControlCards, AStopEndsTheProcessWhenACardRequestNeverEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        device.stuck = true;
        TControlServer server(dir.Folder());
        std::string error;
        if (!server.Start(error)) std::_Exit(10);
        server.ModulesReady();
        Control reader(server.SocketPath());
        reader.Send(json{{"cmd", "read-card"}}.dump());
        if (!WaitFor([&] { return device.started.load() > 0; })) std::_Exit(11);
        server.Stop();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "card request from the control socket still running 5 s after the stop");
}

}  // namespace
