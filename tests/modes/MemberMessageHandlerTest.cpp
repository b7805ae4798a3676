/*
 * Checks how member card requests turn into device calls, answers and log lines. Each message goes
 * through a fake connection to the handler, which works on the fake device held in the global
 * MemberDevice. A table covers writing, reading and printing with the device working, failing or
 * absent. Further tests fix how child values are picked out by position and joined from text and
 * CDATA, which requests throw before the device is touched, and what happens when the connection
 * or the device fails.
 */
#include "MemberMessageHandlerUnit.h"

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "RequestBuilder.h"

namespace {

// The defaults leave the trailing fields empty but still present as elements, so a failed read is
// simply Response("500", "读卡失败").
std::string Response(const std::string& code, const std::string& message, const std::string& cardNo = "",
                     const std::string& expire = "", const std::string& guest = "", const std::string& score = "",
                     const std::string& password = "") {
  return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" + message +
         "</ResultMessage><CardNo>" + cardNo + "</CardNo><ExpireDate>" + expire + "</ExpireDate><GuestName>" + guest +
         "</GuestName><Score>" + score + "</Score><Password>" + password + "</Password></DoorResponse>";
}

const std::string kReadOk = Response("200", "读卡成功", "M001", "2030-01-01", "李四", "120", "pw");
// Starts with a line break, so the print case also shows that leading white space in a child
// reaches the device unchanged.
const std::string kPrintText = "\r\n当前消费:100\r\n卡内余额:300";

class MemberHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { MemberDevice = &device; }
  void TearDown() override { MemberDevice = nullptr; }
  // Uses a new connection for each message and returns everything written to it, including the
  // closing NUL. Tests that need a broken connection, or must look at it after a throw, call the
  // handler directly.
  std::string Handle(const std::string& message) {
    FakeConnection connection;
    TMemberMessageHandler().HandleMessage(connection, message);
    return connection.written;
  }

  TempDir dir;
  LogCapture log{dir};
  FakeMemberCard device;
};

struct MemberCase {
  const char* name;
  std::string message;
  bool installed;
  bool deviceOk;
  std::vector<std::string> calls;
  std::string response;  // empty: nothing is sent
  // Holds only what follows the receive lines. It is empty for unanswered types, because this
  // handler logs nothing more for them.
  std::vector<std::string> logAfterReceive;
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class MemberTableTest : public MemberHandlerTest, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(MemberTableTest, AnswersCallsAndLogs) {
  const MemberCase& c = GetParam();
  device.result = c.deviceOk;
  if (!c.installed) MemberDevice = nullptr;
  EXPECT_EQ(Handle(c.message), c.response.empty() ? std::string() : c.response + '\0');
  EXPECT_EQ(device.calls, c.calls);
  // The receive lines come from the message itself, so the table does not have to repeat them.
  std::vector<std::string> expectedLog = MessageEntries("收到消息: ", c.message);
  expectedLog.insert(expectedLog.end(), c.logAfterReceive.begin(), c.logAfterReceive.end());
  EXPECT_EQ(log.Entries(), expectedLog);
}

// Child 0 appears in none of the expected calls. Children 1 to 4 become the card number and the
// three values after it, giving WriteCard 8001|a|b|c.
const std::vector<std::string> kWrite{"h", "8001", "a", "b", "c"};
// Takes the list by value, so adding a sixth child leaves the shared kWrite at five.
std::vector<std::string> With(std::vector<std::string> children, const std::string& extra) {
  children.push_back(extra);
  return children;
}

// The channel is the optional last child: child 5 when writing, child 2 when reading. If it is
// absent or not an integer it becomes -1, so "11" gives 11 and "abc" gives -1. The read mode is
// true only for 1; both 0 and 2 give false. A write echoes the requested card number even when it
// fails or has no device, while a failed read returns no card data.
INSTANTIATE_TEST_SUITE_P(
    Requests, MemberTableTest,
    ::testing::Values(
        MemberCase{"WriteFiveChildrenUsesHotelChannel", Request("WriteMemberCard", kWrite), true, true,
                   {"WriteCard 8001|a|b|c|-1"}, Response("200", "写卡成功", "8001"), {"写卡成功,卡号为:8001"}},
        MemberCase{"WriteSixthChildIsTheChannel", Request("WriteMemberCard", With(kWrite, "11")), true, true,
                   {"WriteCard 8001|a|b|c|11"}, Response("200", "写卡成功", "8001"), {"写卡成功,卡号为:8001"}},
        MemberCase{"WriteChannelThatIsNoIntegerIsHotel", Request("WriteMemberCard", With(kWrite, "abc")), true, true,
                   {"WriteCard 8001|a|b|c|-1"}, Response("200", "写卡成功", "8001"), {"写卡成功,卡号为:8001"}},
        MemberCase{"WriteFailureStillEchoesTheCard", Request("WriteMemberCard", kWrite), true, false,
                   {"WriteCard 8001|a|b|c|-1"}, Response("500", "写卡失败", "8001"), {"写卡失败,卡号为:8001"}},
        MemberCase{"WriteWithoutDevice", Request("WriteMemberCard", kWrite), false, true, {},
                   Response("500", "写卡失败", "8001"), {"写卡失败,卡号为:8001"}},
        MemberCase{"ReadModeOneIsTrue", Request("ReadMemberCard", {"h", "1"}), true, true, {"ReadCard true|-1"},
                   kReadOk, {"读卡成功，卡号为：M001"}},
        MemberCase{"ReadModeZeroIsFalse", Request("ReadMemberCard", {"h", "0", "11"}), true, true,
                   {"ReadCard false|11"}, kReadOk, {"读卡成功，卡号为：M001"}},
        MemberCase{"ReadModeTwoIsFalse", Request("ReadMemberCard", {"h", "2", "x"}), true, true, {"ReadCard false|-1"},
                   kReadOk, {"读卡成功，卡号为：M001"}},
        MemberCase{"ReadFailureDropsWhatTheDeviceGave", Request("ReadMemberCard", {"h", "1"}), true, false,
                   {"ReadCard true|-1"}, Response("500", "读卡失败"), {"读卡失败"}},
        MemberCase{"ReadWithoutDevice", Request("ReadMemberCard", {"h", "1"}), false, true, {},
                   Response("500", "读卡失败"), {"读卡失败"}},
        MemberCase{"PrintLeavesCardNoEmpty", Request("PrintMemberCard", {"h", "88888888", kPrintText}), true, true,
                   {"PrintCard 88888888|" + kPrintText}, Response("200", "打印卡成功"), {"打印卡成功"}},
        MemberCase{"PrintFailure", Request("PrintMemberCard", {"h", "88888888", "x"}), true, false,
                   {"PrintCard 88888888|x"}, Response("500", "打印卡失败"), {"打印卡失败"}},
        MemberCase{"PrintWithoutDevice", Request("PrintMemberCard", {"h", "1", "x"}), false, true, {},
                   Response("500", "打印卡失败"), {"打印卡失败"}},
        MemberCase{"TypeWithBlanksAround", Request(" \tWriteMemberCard ", kWrite), true, true,
                   {"WriteCard 8001|a|b|c|-1"}, Response("200", "写卡成功", "8001"), {"写卡成功,卡号为:8001"}},
        MemberCase{"TypeInOtherCaseIsNotAnswered", Request("writemembercard", kWrite), true, true, {}, "", {}},
        MemberCase{"MissingTypeIsNotAnswered", "<Request><C0/></Request>", true, true, {}, "", {}}),
    [](const auto& param) { return std::string(param.param.name); });

// Reads that raise leave no answer, no device call and no further log line.
TEST_F(MemberHandlerTest, UnreadableRequestsRaiseWithoutAnswer) {
  // Unlike the channel, the read mode has no fallback, so "x" or an empty value throws. The write
  // case has children 0 to 3 only, one short of the last required value.
  const std::string cases[] = {
      "not xml",
      "",
      "<Request type=\"WriteMemberCard\"",
      Request("WriteMemberCard", {"h", "8001", "a", "b"}),  // child 4 missing
      Request("ReadMemberCard", {"h"}),                     // child 1 missing
      Request("ReadMemberCard", {"h", "x"}),                // read mode not an integer
      Request("ReadMemberCard", {"h", ""}),
      Request("PrintMemberCard", {"h", "1"}),               // child 2 missing
  };
  for (const std::string& message : cases) {
    SCOPED_TRACE(message);
    // The log is emptied for each message so that the exact comparison below sees this message
    // alone.
    log.Clear();
    FakeConnection connection;
    EXPECT_ANY_THROW(TMemberMessageHandler().HandleMessage(connection, message));
    EXPECT_EQ(connection.written, "");
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| " + message}));
  }
  EXPECT_TRUE(device.calls.empty());
}

TEST_F(MemberHandlerTest, ChildrenArePositionalElementsWhateverTheirNames) {
  // Comments and loose text do not count as children. Card is child 0, No is child 1 and gives 77,
  // the empty P gives an empty value, and S is child 5 and gives channel 11.
  const std::string message =
      "<X type=\"WriteMemberCard\"><!-- note --><Card>0</Card>text<No>77</No><P/><Q>q</Q><R>r</R><S>11</S></X>";
  EXPECT_EQ(Handle(message), Response("200", "写卡成功", "77") + '\0');
  EXPECT_EQ(device.calls, std::vector<std::string>{"WriteCard 77||q|r|11"});
}

TEST_F(MemberHandlerTest, ValueIsAllTextAndCdataOfTheChild) {
  // The pieces of a child are joined in order: 80 and 01 make 8001, and 1 and 1 make channel 11. A
  // comment splits the text without adding to it, so C3 is ab, while the blank between the two
  // CDATA sections of C4 is kept.
  const std::string message =
      "<X type=\"WriteMemberCard\"><C0>h</C0><C1>80<![CDATA[01]]></C1><C2>Smith<![CDATA[ & Co]]></C2>"
      "<C3>a<!-- -->b</C3><C4><![CDATA[c]]> <![CDATA[d]]></C4><C5>1<![CDATA[1]]></C5></X>";
  EXPECT_EQ(Handle(message), Response("200", "写卡成功", "8001") + '\0');
  EXPECT_EQ(device.calls, std::vector<std::string>{"WriteCard 8001|Smith & Co|ab|c d|11"});
}

TEST_F(MemberHandlerTest, ResponseIsUtf8WithOneTrailingNul) {
  const std::string bytes = Handle(Request("ReadMemberCard", {"h", "1"}));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\0');
  // The first NUL is also the last byte, so there is exactly one and none inside the XML.
  EXPECT_EQ(bytes.find('\0'), bytes.size() - 1);
  // Spelled as bytes, the check does not depend on how the compiler encodes string literals.
  EXPECT_NE(bytes.find("\xE8\xAF\xBB\xE5\x8D\xA1\xE6\x88\x90\xE5\x8A\x9F"), std::string::npos);  // 读卡成功
}

TEST_F(MemberHandlerTest, BrokenConnectionEndsQuietly) {
  FakeConnection connection;
  connection.broken = true;
  const std::string message = Request("PrintMemberCard", {"h", "1", "x"});
  EXPECT_NO_THROW(TMemberMessageHandler().HandleMessage(connection, message));
  // The result line is logged although the answer could not be sent, and the write error leaves no
  // entry of its own.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| " + message, "打印卡成功"}));
}

// An exception from the device passes through the handler to the caller instead of becoming a 500
// answer.
TEST_F(MemberHandlerTest, DeviceErrorEndsTheMessageWithoutAnswer) {
  device.raise = true;
  FakeConnection connection;
  EXPECT_THROW(TMemberMessageHandler().HandleMessage(connection, Request("ReadMemberCard", {"h", "1"})),
               std::runtime_error);
  EXPECT_EQ(connection.written, "");
}

}  // namespace
