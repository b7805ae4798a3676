// pms-send against a real listener, and pms-send --listen against real peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "GlobalUnit.h"
#include "LoopbackPeer.h"
#include "Ports.h"
#include "TcpServerUnit.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

// Built by count and character: a "\0" literal would be read as a C string and give an empty one.
const std::string kNul(1, '\0');
// Only a bound for a child that hangs; it lies far above the 500 ms of a "slow" answer.
constexpr auto kExitLimit = 10000ms;

// "echo:" + text; "throw" ends the connection unanswered, "slow" answers late.
class EchoHandler final : public TMessageHandler {
 public:
  // "throw" leaves before Write, so the peer gets no byte of an answer. The 500 ms of "slow" must
  // stay well above the 100 ms timeout in the LateResponse case, or the answer would arrive in
  // time.
  void HandleMessage(TConnection& worker, const std::string& text) override {
    if (text == "throw") throw std::runtime_error("not a request");
    if (text == "slow") std::this_thread::sleep_for(500ms);
    worker.Write("echo:" + text + kNul);
  }
};

// Runs the listener inside the test process and pms-send as a child whose output goes to files in
// dir. InterfaceMode and KeepConnection are globals shared with the listener, so a test may change
// them but TearDown has to put them back.
class PmsSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMode_ = InterfaceMode;
    // The mode in which KeepConnection has an effect; TcpServerTest shows modes 2 to 4 closing
    // after one message even with it on.
    InterfaceMode = 1;
    KeepConnection = false;
    server.Activate({});
  }
  void TearDown() override {
    // Stopped before the globals change, so that no connection is served under another test's
    // mode.
    server.Deactivate();
    InterfaceMode = savedMode_;
    KeepConnection = false;
  }

  // The program path becomes the first argument. Output file names are fixed, so a second Run in
  // the same test uses the same two files.
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args) {
    args.insert(args.begin(), PMS_SEND_PATH);
    return std::make_unique<ChildProcess>(args, dir.File("out"), dir.File("err"));
  }
  // Puts the port in front of the caller's arguments, and Run then puts the program before that:
  // {"--each", "one"} ends as pms-send --port N --each one. The listener must be active by now, as
  // N is the port it bound.
  std::vector<std::string> To(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(server.LocalPort())});
    return args;
  }

  TempDir dir;
  TTcpServer server{[](int) { return std::make_unique<EchoHandler>(); }};

 private:
  int savedMode_ = 0;
};

struct SendCase {
  const char* name;
  bool keepConnection;
  std::vector<std::string> args;  // FILE stands for a file holding "<from file/>"
  std::string out;
  int exitCode;
  // Empty demands that nothing at all is written to standard error; otherwise a part of the text
  // is enough.
  std::string errHas;
};

class PmsSendRequests : public PmsSendTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(PmsSendRequests, PrintsEachResponseOnItsOwnLine) {
  const SendCase& c = GetParam();
  KeepConnection = c.keepConnection;
  WriteAll(dir.File("request.xml"), "<from file/>");
  std::vector<std::string> args;
  // The temporary directory has no path yet when the table is built, so FILE is replaced here.
  for (const auto& a : c.args) args.push_back(a == "FILE" ? dir.File("request.xml") : a);
  auto child = Run(To(args));
  // Wait comes before the output is read, so the files hold all that the child wrote.
  EXPECT_EQ(child->Wait(kExitLimit), c.exitCode) << child->Err();
  EXPECT_EQ(child->Out(), c.out);
  if (c.errHas.empty()) EXPECT_EQ(child->Err(), "");
  else EXPECT_NE(child->Err().find(c.errHas), std::string::npos) << child->Err();
}

// Exit code 1 does not mean that nothing was printed. With --each, "throw" fails as request 1, yet
// "fine" is still sent on its own connection and printed; the earlier failure alone decides the
// code.
INSTANTIATE_TEST_SUITE_P(
    Cases, PmsSendRequests,
    ::testing::Values(
        SendCase{"OneConnectionKept", true, {"one", "--file", "FILE", "二"}, "echo:one\necho:<from file/>\necho:二\n",
                 0, ""},
        // The interface closes after each request: the second finds the connection gone.
        // ... and pms-send says what to do about it.
        SendCase{"OneConnectionClosedByPeer", false, {"one", "two"}, "echo:one\n", 1, "request 2"},
        SendCase{"ClosedAfterAnAnswerNamesEach", false, {"one", "two"}, "echo:one\n", 1,
                 "closes after each answer unless KeepConnection is on: send each request on its own connection "
                 "with --each"},
        SendCase{"ConnectionPerRequest", false, {"--each", "one", "--file", "FILE", "two"},
                 "echo:one\necho:<from file/>\necho:two\n", 0, ""},
        SendCase{"UnansweredRequest", true, {"throw"}, "", 1, "closed without a response"},
        SendCase{"LateResponse", true, {"--timeout", "100", "slow"}, "", 1, "no response within 100 ms"},
        SendCase{"LaterRequestsAfterFailureEach", false, {"--each", "throw", "fine"}, "echo:fine\n", 1,
                 "request 1"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PmsSendTest, StandardInputIsOneRequest) {
  auto child = Run(To({}));
  child->Send("<line one/>");
  child->Send("<line two/>");
  // The end of input is what ends the request; a line break does not, which is why one "echo:"
  // covers both lines. In the expected text the first two line breaks belong to the request and
  // the last is the one pms-send prints after a response.
  child->CloseInput();
  EXPECT_EQ(child->Wait(kExitLimit), 0) << child->Err();
  EXPECT_EQ(child->Out(), "echo:<line one/>\n<line two/>\n\n");
}

TEST_F(PmsSendTest, UnreachableHostIsAnError) {
  const ReservedPort nobody;  // refused, and taken by no other program meanwhile (see Ports.h)
  const int port = nobody.Port();
  auto child = Run({"--port", std::to_string(port), "hello"});
  // A failed exchange exits with 1; wrong arguments exit with 2, as the last test checks.
  EXPECT_EQ(child->Wait(kExitLimit), 1);
  EXPECT_EQ(child->Out(), "");
  EXPECT_NE(child->Err().find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << child->Err();
}

TEST_F(PmsSendTest, ListenPrintsEveryMessageFromConcurrentPeers) {
  auto child = Run({"--listen", "0"});
  const std::string ready = "listening on port ";
  // Port 0 lets the system choose, so the real port is known only from this line. It goes to
  // standard error, which leaves standard output to the messages alone.
  ASSERT_TRUE(child->WaitForOutput(ready, 5000ms, true)) << child->Err();
  const std::string err = child->Err();
  const int port = std::stoi(err.substr(err.find(ready) + ready.size()));

  LoopbackPeer kept(port);
  ASSERT_TRUE(kept.Send("a" + kNul + "b" + kNul));
  // Each wait lets one message be printed before the next is sent. Without them the two
  // connections could print in either order and the exact comparison at the end would not hold.
  ASSERT_TRUE(child->WaitForOutput("a\nb\n", 5000ms));
  {
    // A card notification: no NUL, the connection's end closes it.
    LoopbackPeer notifier(port);
    ASSERT_TRUE(notifier.Send("<HoxaRequest><DoorCardNo>42</DoorCardNo></HoxaRequest>"));
  }
  ASSERT_TRUE(child->WaitForOutput("</HoxaRequest>\n", 5000ms));
  // This connection stayed open while the notifier came and went, so the listener must serve both
  // at once and outlive the end of one.
  ASSERT_TRUE(kept.Send("c" + kNul));
  ASSERT_TRUE(child->WaitForOutput("\nc\n", 5000ms));
  EXPECT_EQ(child->Out(), "a\nb\n<HoxaRequest><DoorCardNo>42</DoorCardNo></HoxaRequest>\nc\n");
  EXPECT_TRUE(child->Running());
}

// Whether a connection to `address`:`port` is accepted.
bool Accepts(const char* address, int port) {
  // Nothing is sent: a completed handshake is the whole answer, and the socket is closed again
  // whatever the result.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A notification listener left running on a production host must not open a
// port to the hotel network: loopback unless told. 127.0.0.2 stands in for
// any other address of the host (every 127/8 address reaches this machine).
TEST_F(PmsSendTest, ListenTakesLoopbackUnlessToldAnotherAddress) {
  struct Case {
    std::vector<std::string> bind;
    std::string shown;
    bool on127001, on127002;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", true, false},
      {{"--bind", "127.0.0.2"}, "127.0.0.2", false, true},
      {{"--bind", "0.0.0.0"}, "0.0.0.0", true, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--listen", "0"};
    args.insert(args.end(), c.bind.begin(), c.bind.end());
    std::remove(dir.File("err").c_str());  // not the last case's line
    auto child = Run(args);
    const std::string ready = "listening on port ";
    ASSERT_TRUE(child->WaitForOutput(ready, 5000ms, true)) << child->Err();
    const std::string err = child->Err();
    const int port = std::stoi(err.substr(err.find(ready) + ready.size()));
    EXPECT_NE(err.find(" of " + c.shown + "\n"), std::string::npos) << err;
    EXPECT_EQ(Accepts("127.0.0.1", port), c.on127001) << c.shown;
    EXPECT_EQ(Accepts("127.0.0.2", port), c.on127002) << c.shown;
  }
  // A host name is not taken as a bind address, and --bind without --listen is refused even with a
  // request to send. Both must end with the usage code 2 instead of listening or sending.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--listen", "0", "--bind", "hotel-lan"},
                                                std::vector<std::string>{"--bind", "127.0.0.1", "hello"}}) {
    auto child = Run(wrong);
    EXPECT_EQ(child->Wait(kExitLimit), 2) << child->Err();
  }
}

}  // namespace
