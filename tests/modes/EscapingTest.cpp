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

const std::string kHostile = "</CardNo><RoomNo>9 & \"x\" 'y' >";

// The response's root children as name and text, after the PMS's parser has read it.
std::vector<std::pair<std::string, std::string>> Parsed(const std::string& bytes, const char* rootName) {
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\0');
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(bytes.c_str()));
  pugi::xml_node root = document.document_element();
  EXPECT_STREQ(root.name(), rootName);
  std::vector<std::pair<std::string, std::string>> out;
  for (pugi::xml_node child : root.children()) out.emplace_back(child.name(), child.text().get());
  return out;
}

TEST(EscapingTest, FiveSpecialCharacters) {
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(XmlEscape("张三 plain"), "张三 plain");
  EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");  // an entity in a value is text, not markup
}

TEST(EscapingTest, MemberCardNumberEchoedFromTheRequest) {
  FakeMemberCard device;
  MemberDevice = &device;
  FakeConnection connection;
  TMemberMessageHandler().HandleMessage(
      connection, Request("WriteMemberCard", {"h", XmlEscape(kHostile), "a", "b", "c"}));
  MemberDevice = nullptr;
  ASSERT_EQ(device.calls, std::vector<std::string>{"WriteCard " + kHostile + "|a|b|c|-1"});
  const auto children = Parsed(connection.written, "DoorResponse");
  ASSERT_EQ(children.size(), 8u);
  EXPECT_EQ(children[3], std::make_pair(std::string("CardNo"), kHostile));
}

TEST(EscapingTest, MemberReadValuesFromTheDevice) {
  FakeMemberCard device;
  device.cardNo = "1<2", device.password = "p&w", device.expireDate = "\"2030\"", device.guestName = "O'Brien",
  device.score = "9>8";
  MemberDevice = &device;
  FakeConnection connection;
  TMemberMessageHandler().HandleMessage(connection, Request("ReadMemberCard", {"h", "1"}));
  MemberDevice = nullptr;
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Parsed(connection.written, "DoorResponse"),
            (std::vector<P>{{"RequestID", ""}, {"ResultCode", "200"}, {"ResultMessage", "读卡成功"},
                            {"CardNo", "1<2"}, {"ExpireDate", "\"2030\""}, {"GuestName", "O'Brien"},
                            {"Score", "9>8"}, {"Password", "p&w"}}));
}

TEST(EscapingTest, HandNumberFromTheDevice) {
  FakeHandCard device;
  device.handNo = kHostile;
  HandDevice = &device;
  FakeConnection connection;
  THandMessageHandler().HandleMessage(connection, Request("IssueHand", {}));
  HandDevice = nullptr;
  const auto children = Parsed(connection.written, "DoorResponse");
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[3], std::make_pair(std::string("HandNo"), kHostile));
}

TEST(EscapingTest, EveryGuestValue) {
  TGuest g = SampleGuest();
  g.RoomNo = "1&2", g.EnterTime = "<t>", g.IdCardNo = "\"id\"", g.Name = "</Name><RoomNo>9", g.Nationality = "'n'",
  g.GenderID = "1", g.CountryCode = "C&C", g.ProvinceCode = "P<", g.Address = "A>", g.Birthday = "B'";
  FakePolice device;
  device.guest = g;
  PoliceDevice = &device;
  FakeConnection connection;
  TPoliceMessageHandler().HandleMessage(connection, "");
  PoliceDevice = nullptr;
  ASSERT_EQ(Parsed(connection.written, "PoliceResponse").size(), 1u);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(connection.written.c_str()));
  std::vector<std::pair<std::string, std::string>> fields;
  for (pugi::xml_node child : document.document_element().child("Guest").children())
    fields.emplace_back(child.name(), child.text().get());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(fields, (std::vector<P>{{"RoomNo", "1&2"}, {"EnterTime", "<t>"}, {"IdCardTypeID", "11"},
                                    {"IdCardNo", "\"id\""}, {"Name", "</Name><RoomNo>9"}, {"Nationality", "'n'"},
                                    {"GenderID", "1"}, {"SalutationID", "2"}, {"CountryCode", "C&C"},
                                    {"ProvinceCode", "P<"}, {"Address", "A>"}, {"Birthday", "B'"}}));
}

}  // namespace
