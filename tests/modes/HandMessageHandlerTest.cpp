/*
 * Feeds single messages to the hand card handler and checks the bytes it sends, the device calls
 * it makes and the log entries it leaves. The handler reaches its device through the global
 * HandDevice, which the fixture points at a fake before each test and clears afterwards. A table
 * covers the three request types with the device working, failing and absent, plus types that get
 * no answer. Separate tests cover ignored children, text that is not XML, a broken connection and
 * a device that throws.
 */
#include "HandMessageHandlerUnit.h"

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "RequestBuilder.h"

namespace {

// RequestID is always expected empty, since the handler has no id to echo. With three empty
// arguments this is also the text logged for a request that gets no answer.
std::string Response(const std::string& code, const std::string& message, const std::string& handNo) {
  return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" + message +
         "</ResultMessage><HandNo>" + handNo + "</HandNo></DoorResponse>";
}

// GoogleTest builds a new fixture for each test, so the device's call list starts empty, but it
// keeps growing inside a test that loops over messages.
class HandHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { HandDevice = &device; }
  void TearDown() override { HandDevice = nullptr; }

  TempDir dir;
  LogCapture log{dir};
  FakeHandCard device;
};

struct HandCase {
  const char* name;
  std::string type;
  bool installed;
  bool deviceOk;
  std::string call;      // empty: the device is not called
  std::string response;  // empty: nothing is sent
  std::string resultLog; // empty: no result line
};

// GoogleTest prints a parameter through this function, so a failure shows the case name instead of
// the raw bytes of the struct.
void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class HandTableTest : public HandHandlerTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandTableTest, AnswersCallsAndLogs) {
  const HandCase& c = GetParam();
  device.result = c.deviceOk;
  // SetUp has already installed the fake, so a case without a device has to take it out again
  // before the handler runs.
  if (!c.installed) HandDevice = nullptr;
  const std::string message = Request(c.type, {});
  FakeConnection connection;
  THandMessageHandler().HandleMessage(connection, message);

  // An answer ends with one NUL byte, while an unanswered request must write nothing at all, not
  // even the NUL.
  EXPECT_EQ(connection.written, c.response.empty() ? std::string() : c.response + '\0');
  EXPECT_EQ(device.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  std::vector<std::string> expectedLog = MessageEntries("收到消息: ", message);
  expectedLog.push_back("执行操作->");
  if (!c.resultLog.empty()) expectedLog.push_back(c.resultLog);
  // This line is logged even when nothing was sent. An unknown type such as IssueCard then shows
  // the response with all its fields empty.
  expectedLog.push_back("返回数据:" + (c.response.empty() ? Response("", "", "") : c.response));
  expectedLog.push_back("完成一次操作");
  EXPECT_EQ(log.Entries(), expectedLog);
}

// The failures differ in what they keep: a failed issue still returns H17, while a failed read or
// erase returns an empty number. The answer and the log also word some results differently, as in
// 发手牌卡失败 against 发手牌失败, and the erase answers end in a blank that the log line lacks.
INSTANTIATE_TEST_SUITE_P(
    Requests, HandTableTest,
    ::testing::Values(
        HandCase{"IssueSuccess", "IssueHand", true, true, "WriteHand", Response("200", "写手牌卡成功", "H17"),
                 "写手牌卡成功"},
        HandCase{"IssueFailureKeepsTheNumber", "IssueHand", true, false, "WriteHand",
                 Response("500", "发手牌卡失败", "H17"), "发手牌失败"},
        HandCase{"IssueWithoutDevice", "IssueHand", false, true, "", Response("500", "发手牌卡失败", ""), "发手牌失败"},
        HandCase{"ReadSuccess", "ReadHand", true, true, "ReadHand", Response("200", "读手牌卡成功", "H17"),
                 "读手牌成功，卡号为：H17"},
        HandCase{"ReadFailureDropsTheNumber", "ReadHand", true, false, "ReadHand", Response("500", "读手牌卡失败", ""),
                 "读手牌失败"},
        HandCase{"ReadWithoutDevice", "ReadHand", false, true, "", Response("500", "读手牌卡失败", ""), "读手牌失败"},
        HandCase{"EraseSuccessEndsInABlank", "EraseHand", true, true, "EraseHand",
                 Response("200", "注销手牌成功 ", "H17"), "注销手牌成功"},
        HandCase{"EraseFailureEndsInABlank", "EraseHand", true, false, "EraseHand",
                 Response("500", "注销手牌失败 ", ""), "注销手牌失败"},
        HandCase{"EraseWithoutDevice", "EraseHand", false, true, "", Response("500", "注销手牌失败 ", ""),
                 "注销手牌失败"},
        HandCase{"TypeWithBlanksAround", "\r\n ReadHand\t", true, true, "ReadHand",
                 Response("200", "读手牌卡成功", "H17"), "读手牌成功，卡号为：H17"},
        HandCase{"TypeInOtherCaseIsNotAnswered", "issuehand", true, true, "", "", ""},
        HandCase{"UnknownTypeIsLoggedEmptyAndNotAnswered", "IssueCard", true, true, "", "", ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(HandHandlerTest, ChildrenAreNeverRead) {
  // No children, three children and nested elements with stray text must all give the same answer,
  // because only the type attribute counts here.
  for (const std::string& message : {std::string("<R type=\"IssueHand\"/>"), Request("IssueHand", {"1", "2", "3"}),
                                     std::string("<R type=\"IssueHand\"><A><B>x</B></A>text</R>")}) {
    FakeConnection connection;
    THandMessageHandler().HandleMessage(connection, message);
    EXPECT_EQ(connection.written, Response("200", "写手牌卡成功", "H17") + '\0') << message;
  }
  // One call for each of the three messages, added up over the loop.
  EXPECT_EQ(device.calls.size(), 3u);
}

TEST_F(HandHandlerTest, NotXmlRaisesAfterTheReceiveLineOnly) {
  // Plain text, an empty message and a root element that is never closed all fail in parsing,
  // after the message has been logged but before the action line.
  for (const std::string& message : {std::string("IssueHand"), std::string(""), std::string("<R type='IssueHand'>")}) {
    log.Clear();
    FakeConnection connection;
    EXPECT_ANY_THROW(THandMessageHandler().HandleMessage(connection, message)) << message;
    EXPECT_EQ(connection.written, "");
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| " + message}));
  }
  EXPECT_TRUE(device.calls.empty());
}

TEST_F(HandHandlerTest, BrokenConnectionIsLoggedAndTheClosingLinesFollow) {
  FakeConnection connection;
  connection.broken = true;
  const std::string message = Request("ReadHand", {});
  EXPECT_NO_THROW(THandMessageHandler().HandleMessage(connection, message));
  const std::string response = Response("200", "读手牌卡成功", "H17");
  // The write error is logged between the device result and the returned data, so the send comes
  // before the 返回数据 line. The handler swallows the error, and that line still holds the full
  // answer that could not be delivered.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| " + message, "执行操作->",
                                                      "读手牌成功，卡号为：H17", "write: Broken pipe",
                                                      "返回数据:" + response, "完成一次操作"}));
}

TEST_F(HandHandlerTest, DeviceErrorSendsNothing) {
  device.raise = true;
  FakeConnection connection;
  EXPECT_THROW(THandMessageHandler().HandleMessage(connection, Request("EraseHand", {})), std::runtime_error);
  EXPECT_EQ(connection.written, "");
  EXPECT_EQ(device.calls, std::vector<std::string>{"EraseHand"});  // and the number it got started empty
}

}  // namespace
