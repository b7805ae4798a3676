/*
 * Checks that the police handler answers any message with the result of one device query, whatever
 * the message says. The handler asks the fake installed in the global PoliceDevice for a guest,
 * wraps the guest's XML in a PoliceResponse, logs it and sends it with a closing NUL. No guest and
 * no device both give the empty response. A gender that is not a usable integer throws before the
 * result is logged or sent.
 */
#include "PoliceMessageHandlerUnit.h"

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "MessageXmlUnit.h"

namespace {

const std::string kEmpty = "<PoliceResponse></PoliceResponse>";

// The salutation is passed in rather than worked out from the guest, so each test states the value
// it expects. The card type is 11 for every guest.
std::string GuestXmlOf(const TGuest& g, const std::string& salutation) {
  return "<Guest><RoomNo>" + g.RoomNo + "</RoomNo><EnterTime>" + g.EnterTime +
         "</EnterTime><IdCardTypeID>11</IdCardTypeID><IdCardNo>" + g.IdCardNo + "</IdCardNo><Name>" + g.Name +
         "</Name><Nationality>" + g.Nationality + "</Nationality><GenderID>" + g.GenderID +
         "</GenderID><SalutationID>" + salutation + "</SalutationID><CountryCode>" + g.CountryCode +
         "</CountryCode><ProvinceCode>" + g.ProvinceCode + "</ProvinceCode><Address>" + g.Address +
         "</Address><Birthday>" + g.Birthday + "</Birthday></Guest>";
}

class PoliceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { PoliceDevice = &device; }
  void TearDown() override { PoliceDevice = nullptr; }
  std::string Handle(const std::string& message) {
    FakeConnection connection;
    TPoliceMessageHandler().HandleMessage(connection, message);
    return connection.written;
  }

  TempDir dir;
  LogCapture log{dir};
  FakePolice device;
};

TEST_F(PoliceHandlerTest, AnyMessageIsOneQueryAndOneAnswer) {
  device.guest = SampleGuest();
  const std::string response = "<PoliceResponse>" + GuestXmlOf(SampleGuest(), "2") + "</PoliceResponse>";
  // Neither an empty message nor broken XML throws here, because the content is never parsed.
  for (const std::string& message : {std::string("<Query/>"), std::string(""), std::string("not xml <")}) {
    SCOPED_TRACE(message);
    log.Clear();
    // The device lives through the whole loop, so its counter is reset to show one query for each
    // message.
    device.queries = 0;
    EXPECT_EQ(Handle(message), response + '\0');
    EXPECT_EQ(device.queries, 1);
    // The Chinese name travels as UTF-8 and the log (GBK on disk) reads back as the same text.
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| " + message, "返回结果: ", "| " + response}));
  }
}

TEST_F(PoliceHandlerTest, NoGuestIsTheEmptyResponse) {
  const std::string bytes = Handle("<Query/>");
  EXPECT_EQ(bytes, kEmpty + '\0');
  EXPECT_EQ(bytes.size(), 34u);  // 33 bytes and the NUL
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| <Query/>", "返回结果: ", "| " + kEmpty}));
}

TEST_F(PoliceHandlerTest, NoDeviceAnswersAsNoGuest) {
  PoliceDevice = nullptr;
  EXPECT_EQ(Handle("<Query/>"), kEmpty + '\0');
}

TEST_F(PoliceHandlerTest, SalutationIsGenderPlusOne) {
  // The last pair goes one past the largest 32-bit signed integer, so the sum must be made in a
  // wider type or it would overflow.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "1"}, {"1", "2"}, {"2", "3"}, {"-1", "0"}, {"2147483647", "2147483648"}};
  for (const auto& [gender, salutation] : cases) {
    TGuest g = SampleGuest();
    g.GenderID = gender;
    EXPECT_EQ(TPoliceMessageHandler::GuestXml(g), GuestXmlOf(g, salutation)) << gender;
  }
}

TEST_F(PoliceHandlerTest, GenderThatIsNoIntegerEndsWithoutAnswer) {
  // The last value consists of digits only but is too large for a 32-bit integer, so it is refused
  // like the words and the fraction.
  for (const std::string gender : {"", "male", "1.5", "99999999999"}) {
    SCOPED_TRACE(gender);
    log.Clear();
    TGuest g = SampleGuest();
    g.GenderID = gender;
    device.guest = g;
    FakeConnection connection;
    EXPECT_THROW(TPoliceMessageHandler().HandleMessage(connection, "<Query/>"), ERequestError);
    EXPECT_EQ(connection.written, "");
    // The missing result lines show that the guest's XML is built before anything is logged or
    // written.
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| <Query/>"}));
  }
}

TEST_F(PoliceHandlerTest, BrokenConnectionEndsQuietlyAfterTheResultLine) {
  FakeConnection connection;
  connection.broken = true;
  EXPECT_NO_THROW(TPoliceMessageHandler().HandleMessage(connection, "q"));
  // The result is logged in full even though the send fails, and the failure adds no entry.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"收到消息: ", "| q", "返回结果: ", "| " + kEmpty}));
}

}  // namespace
