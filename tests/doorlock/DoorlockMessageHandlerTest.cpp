#include "DoorlockMessageHandlerUnit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "FakeParts.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "SysOptionUnit.h"

namespace {

std::string Issue(const std::string& room = "01", const std::string& copy = "0", const char* keep = nullptr,
                  const std::string& checkIn = "2008-06-19", const std::string& checkOut = "2008-06-21") {
  std::string xml = "<Request type=\"IssueCard\"><Hotel>h</Hotel><RegisterId>R7</RegisterId><Building>00</Building>"
                    "<Floor>01</Floor><Room>" + room + "</Room><Guest>张三</Guest><InDate>" + checkIn +
                    "</InDate><InTime>14:00:00</InTime><OutDate>" + checkOut + "</OutDate><OutTime>12:00</OutTime>"
                    "<IsCopy>" + copy + "</IsCopy>";
  if (keep) xml += std::string("<Keep>") + keep + "</Keep>";
  return xml + "</Request>";
}

std::string Response(const std::string& code, const std::string& message, int64_t cardNo) {
  return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" + message +
         "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>";
}

bool SameMinute(TDateTime a, TDateTime b) { return std::fabs(a - b) * 1440 < 1.01; }

class DoorlockHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysOption = &sys;
    DoorlockDevice = &device;
    DoorlockRecordManager = &store;
    KeepConnection = false;
  }
  void TearDown() override {
    SysOption = nullptr;
    DoorlockDevice = nullptr;
    DoorlockRecordManager = nullptr;
    KeepConnection = false;
  }
  std::string Handle(const std::string& message) {
    FakeConnection connection;
    TDoorlockMessageHandler().HandleMessage(connection, message);
    return connection.written;
  }

  TempDir dir;
  LogCapture log{dir};
  TSysOption sys{dir.File("Option.ini")};
  FakeDoorlock device;
  FakeStore store;
};

TEST_F(DoorlockHandlerTest, IssueWritesTheCardAnswersAndLogsInOrder) {
  const std::string message = Issue();
  EXPECT_EQ(Handle(message), Response("200", "发卡成功", 42) + '\0');
  ASSERT_EQ(device.writes.size(), 1u);
  const auto& w = device.writes[0];
  EXPECT_EQ(std::tie(w.registerId, w.building, w.floor, w.room, w.guest),
            std::tie("R7", "00", "01", "01", "张三"));
  EXPECT_EQ(FormatStamp(w.checkIn), "2008-06-19 14:00:00");
  EXPECT_EQ(FormatStamp(w.checkOut), "2008-06-21 12:00:00");
  EXPECT_FALSE(w.isCopy);
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| " + message, "执行操作->", "房间(01)发卡成功",
                                                      "返回数据:" + Response("200", "发卡成功", 42), "完成一次操作"}));
  EXPECT_TRUE(store.calls.empty());  // neither record option is on
}

struct ResultCase {
  const char* name;
  std::string message;
  bool deviceOk;
  bool installed;
  std::string response;  // empty: nothing is sent
  std::string logLine;   // the result line, or the line that says nothing was sent
  std::vector<std::string> quoted = {};  // the message's log lines; empty: "| " + message
};

class DoorlockResultTest : public DoorlockHandlerTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(DoorlockResultTest, ResultTable) {
  const ResultCase& c = GetParam();
  device.result = c.deviceOk;
  if (!c.installed) DoorlockDevice = nullptr;
  const std::string sent = Handle(c.message);
  EXPECT_EQ(sent, c.response.empty() ? "" : c.response + '\0');
  std::vector<std::string> expected{"收到消息: "};
  if (c.quoted.empty()) expected.push_back("| " + c.message);
  expected.insert(expected.end(), c.quoted.begin(), c.quoted.end());
  expected.push_back("执行操作->");
  expected.push_back(c.logLine);
  // Without an answer no "返回数据:" line: it would read as an empty answer sent.
  if (!c.response.empty()) expected.push_back("返回数据:" + c.response);
  expected.push_back("完成一次操作");
  EXPECT_EQ(log.Entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoorlockResultTest,
    ::testing::Values(
        ResultCase{"IssueFails", Issue(), false, true, Response("500", "发卡失败", 0), "房间(01)发卡失败"},
        ResultCase{"IssueNoDevice", Issue(), true, false, Response("500", "发卡失败", 0), "房间(01)发卡失败"},
        ResultCase{"Read", "<R type=\"ReadCard\"/>", true, true, Response("200", "读卡成功", 42), "读卡成功，卡号为：42"},
        ResultCase{"ReadFails", "<R type=\"ReadCard\"/>", false, true, Response("500", "读卡失败", 0), "读卡失败"},
        ResultCase{"ReadNoDevice", "<R type=\"ReadCard\"/>", true, false, Response("500", "读卡失败", 0), "读卡失败"},
        ResultCase{"Erase", "<R type=\"EraseCard\"/>", true, true, Response("200", "注销卡成功 ", 0), "注销卡成功"},
        ResultCase{"EraseFails", "<R type=\"EraseCard\"/>", false, true, Response("500", "注销卡失败 ", 0), "注销卡失败"},
        ResultCase{"EraseNoDevice", "<R type=\"EraseCard\"/>", true, false, Response("500", "注销卡失败 ", 0), "注销卡失败"},
        ResultCase{"TypeTrimmed", "<R type=\" \tEraseCard\r\n\"/>", true, true, Response("200", "注销卡成功 ", 0), "注销卡成功",
                   {"| <R type=\" \\tEraseCard", "| \"/>"}},
        ResultCase{"TypeCaseMatters", "<R type=\"erasecard\"/>", true, true, "", "未返回数据：无法识别的操作类型(erasecard)"},
        ResultCase{"NoType", "<R/>", true, true, "", "未返回数据：无法识别的操作类型()"},
        ResultCase{"UnknownType", "<R type=\" Print \"/>", true, true, "", "未返回数据：无法识别的操作类型(Print)"}),
    [](const auto& row) { return std::string(row.param.name); });

// A value split by CDATA or a comment is the whole of its text: a card for
// room "1" when the PMS asked for "15" opens the wrong door.
TEST_F(DoorlockHandlerTest, ValueIsAllTextAndCdataOfTheChild) {
  sys.SaveDoorlockRecord = true;
  const std::string message =
      "<Request type=\"IssueCard\"><Hotel>h</Hotel><RegisterId><![CDATA[R]]>7</RegisterId><Building>0<!-- -->0"
      "</Building><Floor>0<?pi x?>1</Floor><Room>1<![CDATA[5]]></Room><Guest>Smith<![CDATA[ & Co]]> <![CDATA[Ltd]]>"
      "</Guest><InDate>2008-06-<![CDATA[19]]></InDate><InTime>14:00<!-- -->:00</InTime><OutDate>2008-06-21</OutDate>"
      "<OutTime>12:00</OutTime><IsCopy><![CDATA[1]]></IsCopy></Request>";
  EXPECT_EQ(Handle(message), Response("200", "发卡成功", 42) + '\0');
  ASSERT_EQ(device.writes.size(), 1u);
  const auto& w = device.writes[0];
  EXPECT_EQ(std::tie(w.registerId, w.building, w.floor, w.room, w.guest),
            std::tie("R7", "00", "01", "15", "Smith & Co Ltd"));
  EXPECT_EQ(FormatStamp(w.checkIn), "2008-06-19 14:00:00");
  EXPECT_TRUE(w.isCopy);
  ASSERT_EQ(store.records.size(), 1u);
  EXPECT_EQ(std::tie(store.records[0].roomNo, store.records[0].guest), std::tie("000115", "Smith & Co Ltd"));
  EXPECT_EQ(log.Entries()[3], "房间(15)发卡成功");
}

TEST_F(DoorlockHandlerTest, DelaysMoveTheStayAndTheRecordKeepsThem) {
  sys.DelayMinutes = 30;
  sys.DelayMinutes2 = 15;
  sys.SaveDoorlockRecord = true;
  Handle(Issue());
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(FormatStamp(device.writes[0].checkIn), "2008-06-19 13:30:00");
  EXPECT_EQ(FormatStamp(device.writes[0].checkOut), "2008-06-21 12:15:00");
  ASSERT_EQ(store.records.size(), 1u);
  const auto& r = store.records[0];
  EXPECT_EQ(std::tie(r.registerId, r.cardNo, r.roomNo, r.guest), std::tie("R7", "42", "000101", "张三"));
  EXPECT_EQ(r.cardType, 1);
  EXPECT_EQ(FormatStamp(r.checkIn), "2008-06-19 13:30:00");
  EXPECT_EQ(FormatStamp(r.checkOut), "2008-06-21 12:15:00");
  EXPECT_EQ(r.lastCheckIn, device.writes[0].checkIn);
}

TEST_F(DoorlockHandlerTest, FailedWriteIsStillRecordedWithCardNumberZero) {
  sys.SaveDoorlockRecord = true;
  device.result = false;
  Handle(Issue());
  ASSERT_EQ(store.records.size(), 1u);
  EXPECT_EQ(store.records[0].cardNo, "0");
}

TEST_F(DoorlockHandlerTest, NativeRecordsGiveDuplicatesTheFirstCardsCheckIn) {
  sys.UseNativeDoorlockDb = true;
  sys.DelayMinutes = 10;
  const TDateTime expectedFirst = IncMinutes(Now(), -10);
  Handle(Issue());  // first card: current time minus the delay, not the requested time
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_TRUE(SameMinute(device.writes[0].checkIn, expectedFirst));
  ASSERT_EQ(store.updates.size(), 1u);
  EXPECT_EQ(store.updates[0], std::make_pair(std::string("000101"), device.writes[0].checkIn));

  store.lastCheckIn = EncodeDateTime({2008, 6, 19, 9, 45});
  Handle(Issue("01", "1"));  // duplicate: the stored time
  EXPECT_EQ(device.writes[1].checkIn, store.lastCheckIn);
  EXPECT_TRUE(device.writes[1].isCopy);
  EXPECT_EQ(store.updates.size(), 1u);  // a duplicate does not move the room's time
  EXPECT_TRUE(store.rooms.empty());
}

TEST_F(DoorlockHandlerTest, DuplicateForUnknownRoomAddsItEvenWhenTheWriteFails) {
  sys.UseNativeDoorlockDb = true;
  device.result = false;
  Handle(Issue("01", "True"));
  ASSERT_EQ(store.rooms.size(), 1u);
  EXPECT_EQ(store.rooms[0].first, "000101");
  EXPECT_TRUE(SameMinute(store.rooms[0].second, Now()));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"Get 000101", "AddRoom 000101"}));
}

TEST_F(DoorlockHandlerTest, TwelfthChildSetsKeepConnectionUntilAnotherChangesIt) {
  Handle(Issue("01", "0", "1"));
  EXPECT_TRUE(KeepConnection);
  Handle(Issue());
  Handle("<R type=\"ReadCard\"/>");
  EXPECT_TRUE(KeepConnection);
  Handle(Issue("01", "0", "false"));
  EXPECT_FALSE(KeepConnection);
}

TEST_F(DoorlockHandlerTest, UnreadableRequestsRaiseWithoutAnswerOrRecord) {
  sys.UseNativeDoorlockDb = sys.SaveDoorlockRecord = true;
  std::string tenChildren = Issue();
  tenChildren.erase(tenChildren.find("<IsCopy>"), std::string("<IsCopy>0</IsCopy>").size());
  const std::string cases[] = {"", "not xml", "<a><b></a>", tenChildren, Issue("01", "0", nullptr, "2008-02-30"),
                               Issue("01", "0", nullptr, "2008-06-19", "tomorrow")};
  for (const std::string& message : cases) {
    log.Clear();
    FakeConnection connection;
    EXPECT_ANY_THROW(TDoorlockMessageHandler().HandleMessage(connection, message)) << message;
    EXPECT_EQ(connection.written, "");
    if (message.find('<') != 0) {
      EXPECT_EQ(log.Entries().size(), 2u) << message;  // only the received message
    }
  }
  EXPECT_TRUE(device.writes.empty());
  EXPECT_TRUE(store.calls.empty());  // a date error comes before any record-store change
}

TEST_F(DoorlockHandlerTest, BrokenConnectionIsLoggedAndTheSequenceGoesOn) {
  FakeConnection connection;
  connection.broken = true;
  TDoorlockMessageHandler().HandleMessage(connection, "<R type=\"EraseCard\"/>");
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_NE(entries[4].find("write"), std::string::npos);
  EXPECT_EQ(entries[6], "完成一次操作");
}

}  // namespace
