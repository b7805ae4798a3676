// Values from the request and the device must come out as the same text in
// the document the PMS parses, never as markup.
#include "MessageXmlUnit.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "FakeDevices.h"
#include "GlobalUnit.h"
#include "HandMessageHandlerUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "RequestBuilder.h"

namespace {

// Put into an element unescaped, this text would close it early, open a second one and leave a
// bare ampersand. It holds all five characters XML treats specially, so a single comparison after
// parsing shows whether the value stayed text.
const std::string kHostile = "</CardNo><RoomNo>9 & \"x\" 'y' >";

// The response's root children as name and text, after the PMS's parser has read it.
std::vector<std::pair<std::string, std::string>> Parsed(const std::string& bytes, const char* rootName) {
  EXPECT_FALSE(bytes.empty());
  // The NUL belongs to the bytes sent. It also ends the text for load_string below, which reads up
  // to the first NUL.
  EXPECT_EQ(bytes.back(), '\0');
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(bytes.c_str()));
  pugi::xml_node root = document.document_element();
  EXPECT_STREQ(root.name(), rootName);
  std::vector<std::pair<std::string, std::string>> out;
  // Only one level is read. A child that holds elements instead of text gives its name with an
  // empty string.
  for (pugi::xml_node child : root.children()) out.emplace_back(child.name(), child.text().get());
  return out;
}

TEST(EscapingTest, OnlyAmpersandAndAngleBrackets) {
  // Quotes need escaping only inside attribute values; here the values are element text, so both
  // kinds pass through unchanged.
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(XmlEscape("张三 plain"), "张三 plain");
  EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");  // an entity in a value is text, not markup
}

// Covers both directions: the request carries the number escaped, the device must get it
// unescaped, and the reply must escape it again.
TEST(EscapingTest, MemberCardNumberEchoedFromTheRequest) {
  FakeMemberCard device;
  MemberDevice = &device;
  FakeConnection connection;
  TMemberMessageHandler().HandleMessage(
      connection, Request("WriteMemberCard", {"h", XmlEscape(kHostile), "a", "b", "c"}));
  // The global pointer is cleared before the first ASSERT, because a failing ASSERT returns at
  // once and would leave it pointing at a destroyed local.
  MemberDevice = nullptr;
  // The log must hold exactly this one call. The last field, -1, is the Channel argument the
  // handler passed.
  ASSERT_EQ(device.calls, std::vector<std::string>{"WriteCard " + kHostile + "|a|b|c|-1"});
  const auto children = Parsed(connection.written, "DoorResponse");
  // The exact count shows that the hostile value added no element of its own.
  ASSERT_EQ(children.size(), 8u);
  EXPECT_EQ(children[3], std::make_pair(std::string("CardNo"), kHostile));
}

// The bytes on the wire, not what a parser makes of them: a PMS that finds
// values by text search must see O'Brien as it is.
TEST(EscapingTest, MemberReadValuesFromTheDevice) {
  FakeMemberCard device;
  // Each value carries a different special character, so the expected text below shows which are
  // replaced (1<2 becomes 1&lt;2) and which stay.
  device.cardNo = "1<2", device.password = "p&w", device.expireDate = "\"2030\"", device.guestName = "O'Brien",
  device.score = "9>8";
  MemberDevice = &device;
  FakeConnection connection;
  TMemberMessageHandler().HandleMessage(connection, Request("ReadMemberCard", {"h", "1"}));
  MemberDevice = nullptr;
  // Comparing the whole reply also fixes the order of the elements, with Password last. The NUL is
  // added as a char because one at the end of the literal would be lost when the string is built
  // from it.
  EXPECT_EQ(connection.written,
            std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功"
                        "</ResultMessage><CardNo>1&lt;2</CardNo><ExpireDate>\"2030\"</ExpireDate><GuestName>O'Brien"
                        "</GuestName><Score>9&gt;8</Score><Password>p&amp;w</Password></DoorResponse>") +
                '\0');
}

TEST(EscapingTest, HandNumberOnTheWire) {
  FakeHandCard device;
  // Quotes and markup characters share one value here, so replacing the latter must not touch the
  // former.
  device.handNo = "O'Brien \"7\" & <8>";
  HandDevice = &device;
  FakeConnection connection;
  THandMessageHandler().HandleMessage(connection, Request("ReadHand", {}));
  HandDevice = nullptr;
  EXPECT_EQ(connection.written,
            std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读手牌卡成功"
                        "</ResultMessage><HandNo>O'Brien \"7\" &amp; &lt;8&gt;</HandNo></DoorResponse>") +
                '\0');
}

TEST(EscapingTest, GuestOnTheWire) {
  TGuest g = SampleGuest();
  // Only two fields change; the rest of the sample guest stays plain, so the two searches below
  // can match nothing else.
  g.Name = "O'Brien", g.Address = "\"Rose & Crown\" <B>";
  FakePolice device;
  device.guest = g;
  PoliceDevice = &device;
  FakeConnection connection;
  // The request text is empty: the guest in the reply comes from the fake device alone.
  TPoliceMessageHandler().HandleMessage(connection, "");
  PoliceDevice = nullptr;
  EXPECT_NE(connection.written.find("<Name>O'Brien</Name>"), std::string::npos) << connection.written;
  EXPECT_NE(connection.written.find("<Address>\"Rose &amp; Crown\" &lt;B&gt;</Address>"), std::string::npos)
      << connection.written;
}

TEST(EscapingTest, HandNumberFromTheDevice) {
  FakeHandCard device;
  // Unlike the member test, the hostile text starts at the device, so only the way out is tested.
  device.handNo = kHostile;
  HandDevice = &device;
  FakeConnection connection;
  THandMessageHandler().HandleMessage(connection, Request("IssueHand", {}));
  HandDevice = nullptr;
  const auto children = Parsed(connection.written, "DoorResponse");
  // Four children, with the number last: a value read as markup would change this count or make
  // the parse fail.
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[3], std::make_pair(std::string("HandNo"), kHostile));
}

TEST(EscapingTest, EveryGuestValue) {
  TGuest g = SampleGuest();
  // The name tries to close its element and open a second RoomNo, which is also a real field of
  // the guest.
  g.RoomNo = "1&2", g.EnterTime = "<t>", g.IdCardNo = "\"id\"", g.Name = "</Name><RoomNo>9", g.Nationality = "'n'",
  g.GenderID = "1", g.CountryCode = "C&C", g.ProvinceCode = "P<", g.Address = "A>", g.Birthday = "B'";
  FakePolice device;
  device.guest = g;
  PoliceDevice = &device;
  FakeConnection connection;
  TPoliceMessageHandler().HandleMessage(connection, "");
  PoliceDevice = nullptr;
  // The root has a single child, Guest, so Parsed can check only the frame. The document is loaded
  // again below to read the fields one level deeper.
  ASSERT_EQ(Parsed(connection.written, "PoliceResponse").size(), 1u);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(connection.written.c_str()));
  std::vector<std::pair<std::string, std::string>> fields;
  for (pugi::xml_node child : document.document_element().child("Guest").children())
    fields.emplace_back(child.name(), child.text().get());
  using P = std::pair<std::string, std::string>;
  // The list is complete and in order, so a Reserved1 or Reserved2 value in the reply would fail
  // it too. No test code sets IdCardTypeID or SalutationID; their 11 and 2 come from the code
  // under test.
  EXPECT_EQ(fields, (std::vector<P>{{"RoomNo", "1&2"}, {"EnterTime", "<t>"}, {"IdCardTypeID", "11"},
                                    {"IdCardNo", "\"id\""}, {"Name", "</Name><RoomNo>9"}, {"Nationality", "'n'"},
                                    {"GenderID", "1"}, {"SalutationID", "2"}, {"CountryCode", "C&C"},
                                    {"ProvinceCode", "P<"}, {"Address", "A>"}, {"Birthday", "B'"}}));
}

}  // namespace
