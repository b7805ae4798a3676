#include "TcpServerUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GlobalUnit.h"
#include "LogCapture.h"
#include "OperatorStatusUnit.h"
#include "LoopbackPeer.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

const std::string kNul(1, '\0');
constexpr size_t kMax = 16384;

// What the handlers saw, across all connections of a test.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<int> modes;
  // A "hang" request stays in its handler until released, as a device call
  // that never returns would (the bound only keeps a faulty run from lasting for ever).
  std::condition_variable gate;
  bool released = false;
  bool hanging = false;

  void Release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    gate.notify_all();
  }
  bool Hanging() {
    std::lock_guard lock(mutex);
    return hanging;
  }

  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex);
    return texts;
  }
  std::vector<int> Modes() {
    std::lock_guard lock(mutex);
    return modes;
  }
};

// Answers "echo:" + text. "throw" is rejected the way a parser rejects bad XML;
// "slow" keeps the worker busy in the handler for a moment.
class EchoHandler final : public TMessageHandler {
 public:
  EchoHandler(std::shared_ptr<Recorder> recorder, int mode) : recorder_(std::move(recorder)), mode_(mode) {}
  void HandleMessage(TConnection& worker, const std::string& text) override {
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->texts.push_back(text);
      recorder_->modes.push_back(mode_);
    }
    if (text == "throw") throw std::runtime_error("not a request");
    if (text.rfind("throw:", 0) == 0) throw std::runtime_error(text.substr(6));
    if (text == "hang") {
      std::unique_lock lock(recorder_->mutex);
      recorder_->hanging = true;
      recorder_->gate.wait_for(lock, 20s, [&] { return recorder_->released; });
      recorder_->hanging = false;
    }
    if (text == "slow") std::this_thread::sleep_for(300ms);
    worker.Write("echo:" + text + kNul);
  }

 private:
  std::shared_ptr<Recorder> recorder_;
  int mode_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMode_ = InterfaceMode;
    InterfaceMode = 1;
    KeepConnection = false;
  }
  void TearDown() override {
    server.Deactivate();
    InterfaceMode = savedMode_;
    KeepConnection = false;
  }

  int Start(const TListenerOptions& options = {}) {
    server.Activate(options);
    return server.LocalPort();
  }

  TempDir dir;
  LogCapture log{dir};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  TTcpServer server{[r = recorder](int mode) { return std::make_unique<EchoHandler>(r, mode); }};

 private:
  int savedMode_ = 0;
};

// --- framing over a real connection -------------------------------------------

struct FramingCase {
  const char* name;
  std::vector<std::string> segments;  // sent one by one, each as its own TCP segment
  bool peerCloses;                    // the peer shuts its side after the segments
  std::vector<std::string> handled;   // messages that reach the handler, in order
  bool staysOpen;
  bool refused;                       // too long: one log line says so
};

// The log line of a refused message: its length and its first bytes.
std::string TooLongLine(size_t length, const std::string& head) {
  std::string hex;
  char part[4];
  for (size_t i = 0; i < head.size(); ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", static_cast<unsigned char>(head[i]));
    hex += part;
  }
  return "请求未被处理，连接已关闭（127.0.0.1）：消息超过16384字节（已收到" + std::to_string(length) + "字节）：" + hex +
         " ...";
}

class ListenerFraming : public ListenerTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(ListenerFraming, HandlesExactlyTheFramedMessages) {
  const FramingCase& c = GetParam();
  KeepConnection = true;
  LoopbackPeer peer(Start());
  ASSERT_TRUE(peer.Connected());
  for (const auto& segment : c.segments) {
    ASSERT_TRUE(peer.Send(segment));
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& message : c.handled) EXPECT_EQ(peer.Response(), "echo:" + message);
  if (c.peerCloses) peer.ShutdownWrite();
  std::vector<std::string> expected = c.handled;
  if (c.staysOpen) {
    ASSERT_TRUE(peer.Send("next" + kNul));
    EXPECT_EQ(peer.Response(), "echo:next");
    expected.push_back("next");
  } else {
    EXPECT_TRUE(peer.Closed());
    EXPECT_EQ(peer.Unread(), "");
  }
  EXPECT_EQ(recorder->Texts(), expected);
  // A peer that goes away mid-message is not worth a line; a refused message is.
  EXPECT_EQ(log.Entries(), c.refused ? std::vector<std::string>{TooLongLine(kMax + 1, std::string(32, 'x'))}
                                     : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerFraming,
    ::testing::Values(
        FramingCase{"LoneNul", {kNul}, false, {""}, true, false},
        // The split falls inside the UTF-8 bytes of 房 and 间.
        FramingCase{"SplitOverSegments",
                    {"<Iss", "ueCard>\xE6", "\x88\xBF\xE9\x97", "\xB4</IssueCard>", kNul},
                    false, {"<IssueCard>房间</IssueCard>"}, true, false},
        FramingCase{"SeveralInOneSegment", {"one" + kNul + "two" + kNul + kNul + "three" + kNul}, false,
                    {"one", "two", "", "three"}, true, false},
        FramingCase{"TailCarriedToNextMessage", {"one" + kNul + "tw", "o" + kNul}, false, {"one", "two"}, true, false},
        FramingCase{"ExactlyTheLimit", {std::string(kMax, 'x') + kNul}, false, {std::string(kMax, 'x')}, true, false},
        FramingCase{"OneOverTheLimit", {std::string(kMax + 1, 'x') + kNul}, false, {}, false, true},
        // Refused as soon as it is too long, without waiting for a NUL that may never come.
        FramingCase{"OverTheLimitNoNul", {std::string(kMax + 1, 'x')}, false, {}, false, true},
        FramingCase{"PeerClosesMidMessage", {"done" + kNul + "half"}, true, {"done"}, false, false},
        FramingCase{"PeerClosesBeforeAnyNul", {"half"}, true, {}, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ListenerTest, InvalidUtf8ReachesTheHandlerAsEmptyText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xC3\xA9 \xE6\x88\xBF", "café 房"},
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},  // four-byte form
      {"\xC0\xAF", ""},                          // overlong '/'
      {"\xE0\x80\xAF", ""},                      // overlong, three bytes
      {"\xED\xA0\x80", ""},                      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", ""},                  // beyond U+10FFFF
      {"abc\xFF", ""},
      {"\xE6\x88", ""},                          // cut short
      {"\x80", ""},                              // stray continuation byte
  };
  KeepConnection = true;
  LoopbackPeer peer(Start());
  for (const auto& [bytes, text] : cases) {
    ASSERT_TRUE(peer.Send(bytes + kNul));
    EXPECT_EQ(peer.Response(), "echo:" + text) << "for bytes " << ::testing::PrintToString(bytes);
  }
}

// --- closing rule --------------------------------------------------------------

struct ClosingCase {
  int mode;
  bool keep;
  bool servesSecond;
};

class ListenerClosing : public ListenerTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ListenerClosing, ClosesAfterEachMessageUnlessKeptInDoorlockMode) {
  const ClosingCase& c = GetParam();
  InterfaceMode = c.mode;
  KeepConnection = c.keep;
  LoopbackPeer peer(Start());
  ASSERT_TRUE(peer.Send("first" + kNul + "second" + kNul));
  EXPECT_EQ(peer.Response(), "echo:first");
  if (c.servesSecond) {
    EXPECT_EQ(peer.Response(), "echo:second");
    ASSERT_TRUE(peer.Send("third" + kNul));
    EXPECT_EQ(peer.Response(), "echo:third");
    EXPECT_EQ(recorder->Texts(), (std::vector<std::string>{"first", "second", "third"}));
  } else {
    EXPECT_TRUE(peer.Closed());
    EXPECT_EQ(recorder->Texts(), std::vector<std::string>{"first"});
  }
  for (int mode : recorder->Modes()) EXPECT_EQ(mode, c.mode);  // the handler of the current mode
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerClosing,
                         ::testing::Values(ClosingCase{1, false, false}, ClosingCase{1, true, true},
                                           ClosingCase{2, true, false}, ClosingCase{3, true, false},
                                           ClosingCase{4, true, false}, ClosingCase{4, false, false}),
                         [](const auto& param) {
                           return "Mode" + std::to_string(param.param.mode) + (param.param.keep ? "Keep" : "NoKeep");
                         });

TEST_F(ListenerTest, HandlerThatThrowsEndsTheConnectionAndLogsWhy) {
  KeepConnection = true;  // closed all the same
  const int port = Start();
  LoopbackPeer peer(port);
  ASSERT_TRUE(peer.Send("throw" + kNul + "after" + kNul));
  EXPECT_TRUE(peer.Closed());
  EXPECT_EQ(peer.Unread(), "");
  EXPECT_EQ(recorder->Texts(), std::vector<std::string>{"throw"});
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"请求未被处理，连接已关闭（127.0.0.1）：not a request"});
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }));

  // A reason that quotes the request's line breaks stays one log line.
  log.Clear();
  LoopbackPeer forger(port);
  ASSERT_TRUE(forger.Send("throw:'x\r\n2026-12-16 23:59:59 房间(0999)发卡成功\r\n'" + kNul));
  EXPECT_TRUE(forger.Closed());
  EXPECT_EQ(log.Entries(), std::vector<std::string>{
                               "请求未被处理，连接已关闭（127.0.0.1）：'x\\r\\n2026-12-16 23:59:59 房间(0999)发卡成功\\r\\n'"});

  LoopbackPeer next(port);
  ASSERT_TRUE(next.Send("ok" + kNul));
  EXPECT_EQ(next.Response(), "echo:ok");
}

// Bytes that are not UTF-8 reach the handler as an empty text, which it
// cannot read; the log shows what was sent.
TEST_F(ListenerTest, UnhandledInvalidUtf8IsLoggedWithItsFirstBytes) {
  TTcpServer strict([](int) {
    struct Rejecting final : TMessageHandler {
      void HandleMessage(TConnection&, const std::string& text) override {
        if (text.empty()) throw std::runtime_error("XML error: No document element found");
      }
    };
    return std::make_unique<Rejecting>();
  });
  strict.Activate({});
  const std::string longer = "<Request type=\"IssueCard\"><Guest>\xD5\xC5\xC8\xFD</Guest></Request>";
  for (const std::string& bytes : {std::string("abc\xFF"), longer}) {
    LoopbackPeer peer(strict.LocalPort());
    ASSERT_TRUE(peer.Send(bytes + kNul));
    EXPECT_TRUE(peer.Closed());
  }
  EXPECT_TRUE(strict.Deactivate());
  EXPECT_EQ(log.Entries(),
            (std::vector<std::string>{
                "请求未被处理，连接已关闭（127.0.0.1）：XML error: No document element found；消息不是有效的UTF-8（4字节）："
                "61 62 63 FF",
                "请求未被处理，连接已关闭（127.0.0.1）：XML error: No document element found；消息不是有效的UTF-8（" +
                    std::to_string(longer.size()) +
                    "字节）：3C 52 65 71 75 65 73 74 20 74 79 70 65 3D 22 49 73 73 75 65 43 61 72 64 22 3E 3C 47 75 65 "
                    "73 74 ..."}));
}

TEST_F(ListenerTest, ModeWithoutHandlerAnswersNothing) {
  TTcpServer bare([](int) { return std::unique_ptr<TMessageHandler>(); });
  bare.Activate({});
  LoopbackPeer peer(bare.LocalPort());
  ASSERT_TRUE(peer.Send("request" + kNul));
  EXPECT_TRUE(peer.Closed());
  EXPECT_EQ(peer.Unread(), "");
  EXPECT_TRUE(bare.Deactivate());
}

// --- who may connect, and how many ---------------------------------------------

struct PeerCase {
  const char* allowedHosts;
  bool served;
};

class ListenerPeers : public ListenerTest, public ::testing::WithParamInterface<PeerCase> {};

// Loopback is not trusted here, so the test peer stands for a foreign host.
TEST_P(ListenerPeers, RefusesUnlistedHostsWithoutAWord) {
  TListenerOptions options;
  options.TrustLoopback = false;
  options.AllowedHosts = GetParam().allowedHosts;
  LoopbackPeer peer(Start(options));
  ASSERT_TRUE(peer.Connected());
  peer.Send("request" + kNul);
  if (GetParam().served) {
    EXPECT_EQ(peer.Response(), "echo:request");
    EXPECT_TRUE(log.Entries().empty());
  } else {
    EXPECT_TRUE(peer.Closed());
    EXPECT_EQ(peer.Unread(), "");
    EXPECT_TRUE(recorder->Texts().empty());
    // A second refusal of the same address is logged, but the operator was told once.
    LoopbackPeer again(server.LocalPort());
    EXPECT_TRUE(again.Closed());
    const std::vector<std::string> entries = log.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "拒绝未授权主机的连接：127.0.0.1");
    EXPECT_NE(entries[1].find("127.0.0.1"), std::string::npos) << entries[1];
    EXPECT_NE(entries[1].find("PmsAllowedHosts"), std::string::npos) << entries[1];
    EXPECT_EQ(entries[2], "拒绝未授权主机的连接：127.0.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerPeers,
                         ::testing::Values(PeerCase{"", false}, PeerCase{"10.0.0.1", false},
                                           PeerCase{"10.0.0.1, 127.0.0.1", true}, PeerCase{" localhost ", true},
                                           PeerCase{"*", true}));

TEST_F(ListenerTest, ConnectionBeyondTheCapIsClosedAndLogged) {
  TListenerOptions options;
  options.MaxConnections = 2;
  const int port = Start(options);
  LoopbackPeer first(port), second(port);
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 2; }));

  LoopbackPeer third(port);
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"连接数已达上限，拒绝连接：127.0.0.1"});

  // A place freed is a place offered again.
  first.Close();
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 1; }));
  LoopbackPeer fourth(port);
  ASSERT_TRUE(fourth.Send("in" + kNul));
  EXPECT_EQ(fourth.Response(), "echo:in");
  ASSERT_TRUE(second.Send("still" + kNul));
  EXPECT_EQ(second.Response(), "echo:still");
}

// Half-sent requests cannot hold every place: a request not ended by its NUL
// within the bound closes its connection, and says so. A connection that has
// not begun a request is kept however long it waits, as a PMS keeps it.
TEST_F(ListenerTest, ARequestNotEndedWithinTheBoundClosesItsConnection) {
  TListenerOptions options;
  options.MaxConnections = 3;
  options.RequestTimeout = 300ms;
  const int port = Start(options);
  LoopbackPeer idle(port), half(port), halfToo(port);
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 3; }));
  ASSERT_TRUE(half.Send("<Request type=\"Read"));
  ASSERT_TRUE(halfToo.Send("<R"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(halfToo.Send("ead"));  // more bytes do not move the bound
  EXPECT_TRUE(half.Closed());
  EXPECT_TRUE(halfToo.Closed());
  auto entries = log.Entries();
  std::sort(entries.begin(), entries.end());  // the two bounds end together
  EXPECT_EQ(entries,
            (std::vector<std::string>{
                "请求未被处理，连接已关闭（127.0.0.1）：请求在0.3秒内未收完（没有结尾的NUL）（已收到19字节）：3C 52 "
                "65 71 75 65 73 74 20 74 79 70 65 3D 22 52 65 61 64",
                "请求未被处理，连接已关闭（127.0.0.1）：请求在0.3秒内未收完（没有结尾的NUL）（已收到5字节）：3C 52 "
                "65 61 64"}));

  // The places are free again, and the idle connection was never timed out.
  LoopbackPeer pms(port);
  ASSERT_TRUE(pms.Send("now" + kNul));
  EXPECT_EQ(pms.Response(), "echo:now");
  ASSERT_TRUE(idle.Send("late" + kNul));
  EXPECT_EQ(idle.Response(), "echo:late");
}

// Many peers at once, most of them misbehaving: each gets what it earned and
// the listener keeps serving.
TEST_F(ListenerTest, ThousandPeersAtOnce) {
  constexpr int kPeers = 1000;
  TListenerOptions options;
  options.MaxConnections = 2 * kPeers;
  const int port = Start(options);
  std::vector<std::unique_ptr<LoopbackPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    // Keep within the listen queue: past it the kernel drops the handshake
    // and the peer only retries a second later, which tells nothing here.
    WaitFor([&] { return peers.size() < server.ConnectionCount() + 8; });
    peers.push_back(std::make_unique<LoopbackPeer>(port));
  }
  for (int i = 0; i < kPeers; ++i) {
    LoopbackPeer& p = *peers[i];
    switch (i % 4) {
      case 0: p.Send("m" + std::to_string(i) + kNul); break;
      case 1: p.Send(std::string(kMax + 100, 'z')); break;
      case 2: p.Send("\xC0\xAF" + kNul); break;
      case 3: p.Send("vanishing half"); p.Close(); break;
    }
  }
  for (int i = 0; i < kPeers; ++i) {
    LoopbackPeer& p = *peers[i];
    switch (i % 4) {
      case 0: EXPECT_EQ(p.Response(), "echo:m" + std::to_string(i)); break;
      case 1: EXPECT_TRUE(p.Closed()); break;
      case 2: EXPECT_EQ(p.Response(), "echo:"); break;
      default: break;
    }
  }
  peers.clear();
  EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }, 10000ms));
  LoopbackPeer after(port);
  ASSERT_TRUE(after.Send("after" + kNul));
  EXPECT_EQ(after.Response(), "echo:after");
}

// The status bar's count of PMS connections: connections that end together
// must leave it at 0. The reader keeps the status lock busy, as the window's
// refresh does, so that an update can wait for it after counting.
TEST_F(ListenerTest, StatusCountEndsAtZeroWhenConnectionsEndTogether) {
  constexpr int kPeers = 32;
  constexpr int kRounds = 100;  // the race shows in about one round in twenty
  ResetOperatorStatus();
  const int port = Start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) OperatorStatus();
  });
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<LoopbackPeer>(port));
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == kPeers; }, 10000ms));
    EXPECT_TRUE(WaitFor([&] { return OperatorStatus().PmsConnections == kPeers; })) << "round " << round;
    peers.clear();  // every worker's read ends at once
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }, 10000ms));
    EXPECT_TRUE(WaitFor([&] { return OperatorStatus().PmsConnections == 0; }, 1000ms))
        << "round " << round << ": the status bar says " << OperatorStatus().PmsConnections << " with none open";
  }
  done = true;
  reader.join();
  ResetOperatorStatus();
}

// --- start and stop ------------------------------------------------------------

// A stop (SIGTERM, a package upgrade) ends idle connections at once, but one
// inside a request answers it first: its card may already be written. No
// further request is begun, also one already received.
TEST_F(ListenerTest, DeactivateClosesEveryConnectionAndJoinsTheWorkers) {
  KeepConnection = true;
  const int port = Start();
  LoopbackPeer idle1(port), idle2(port), partial(port), busy(port);
  partial.Send("half a mess");
  busy.Send("hang" + kNul + "queued" + kNul);
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 4 && recorder->Hanging(); }));

  std::thread stop([&] { EXPECT_TRUE(server.Deactivate()); });
  for (LoopbackPeer* p : {&idle1, &idle2, &partial}) EXPECT_TRUE(p->Closed());
  EXPECT_FALSE(busy.Closed(50ms));
  recorder->Release();  // the request ends within the stop's limit
  stop.join();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_EQ(busy.Response(100ms), "echo:hang");
  EXPECT_TRUE(busy.Closed(100ms));
  EXPECT_EQ(busy.Unread(), "");
  EXPECT_EQ(partial.Unread(), "");
  EXPECT_EQ(recorder->Texts(), std::vector<std::string>{"hang"});  // the next request is not begun
  EXPECT_FALSE(LoopbackPeer(port).Connected());

  // The same object listens again.
  const int again = Start();
  LoopbackPeer peer(again);
  ASSERT_TRUE(peer.Send("back" + kNul));
  EXPECT_EQ(peer.Response(), "echo:back");
}

// A handler that never returns cannot be ended from outside; the stop must
// give up on it at the limit instead of waiting with it.
TEST_F(ListenerTest, StopGivesUpAtTheLimitOnAHandlerThatNeverReturns) {
  const int port = Start();
  LoopbackPeer stuck(port), idle(port);
  ASSERT_TRUE(stuck.Send("hang" + kNul));
  ASSERT_TRUE(WaitFor([&] { return recorder->Hanging() && server.ConnectionCount() == 2; }));

  EXPECT_FALSE(server.Deactivate());
  const bool stillHanging = recorder->Hanging();
  EXPECT_TRUE(stillHanging) << "Deactivate waited for the handler";
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(idle.Closed(100ms));  // the others are closed all the same
  EXPECT_FALSE(LoopbackPeer(port).Connected());
  EXPECT_FALSE(server.AwaitStop(std::chrono::steady_clock::now() + 100ms));

  recorder->Release();
  EXPECT_TRUE(server.AwaitStop(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_TRUE(server.Deactivate());
  LoopbackPeer again(Start());
  ASSERT_TRUE(again.Send("back" + kNul));
  EXPECT_EQ(again.Response(), "echo:back");
}

TEST_F(ListenerTest, BindFailureNamesThePortAndTheReason) {
  const int port = Start();
  TTcpServer second([](int) { return std::unique_ptr<TMessageHandler>(); });
  TListenerOptions options;
  options.Port = port;
  try {
    second.Activate(options);
    FAIL() << "bound a port already in use";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
    EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  }
  EXPECT_FALSE(second.Active());
  LoopbackPeer peer(port);  // the first listener is untouched
  ASSERT_TRUE(peer.Send("ok" + kNul));
  EXPECT_EQ(peer.Response(), "echo:ok");
}

}  // namespace
