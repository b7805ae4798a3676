#include "CardBlockUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(CardBlock, WorkedExample) {
  const TCardBlock block = BuildGuestCardBlock("00", "01", "01", EncodeDateTime({2008, 3, 5, 14, 7, 59}),
                                               EncodeDateTime({2008, 3, 6, 12, 0, 0}), 2);
  const TCardBlock expected{0xFF, 0x01, 0x01, 0x08, 0x03, 0x05, 0x14, 0x07, 0x08,
                            0x03, 0x06, 0x12, 0x00, 0x00, 0x00, 0x02, 0x33, 0x01};
  EXPECT_EQ(block, expected);
  EXPECT_EQ(CardNoOfSerialBytes(block[13], block[14], block[15]), 2);
}

TEST(CardBlock, SerialBytesAndCardNumber) {
  const TDateTime t = EncodeDateTime({2008, 12, 31, 23, 59});
  const TCardBlock a = BuildGuestCardBlock("1", "2", "123", t, t, 123456);
  EXPECT_EQ(a[13], 0x12);
  EXPECT_EQ(a[14], 0x34);
  EXPECT_EQ(a[15], 0x56);
  EXPECT_EQ(CardNoOfSerialBytes(a[13], a[14], a[15]), 156);
  EXPECT_EQ((std::array<uint8_t, 5>{a[3], a[4], a[5], a[6], a[7]}), (std::array<uint8_t, 5>{0x08, 0x12, 0x31, 0x23, 0x59}));
  EXPECT_EQ(a[2], 0x23);
  const TCardBlock zero = BuildGuestCardBlock("0", "1", "1", t, t, 0);
  EXPECT_EQ(CardNoOfSerialBytes(zero[13], zero[14], zero[15]), 0);
  EXPECT_EQ(CardNoOfSerialBytes(0xFF, 0xFF, 0xFF), 765);  // a foreign card's bytes are summed as they are
}

TEST(CardBlock, BuildingFloorByteRule) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1", "2", 0x12}, {"00", "01", 0x01}, {"01", "02", 0x02}, {"", "7", 0xF7},
      {"", "5", 0xF5},  {"0", "5", 0x05},   {"12", "34", 0x34}, {"", "0000009", 0x09}};
  for (const auto& [building, floor, expected] : cases)
    EXPECT_EQ(BuildingFloorByte(building, floor), expected) << building << "|" << floor;
}

TEST(CardBlock, TextsThatDoNotConvertRaise) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "", "01"},      {"A", "1", "01"},  {"1", "x", "01"}, {"0", "1", ""},
      {"0", "1", "G1"},    {"0", "1", " 1"},  {"99999999", "99", "01"}, {"0", "1", "123456789"}};
  const TDateTime day = EncodeDateTime({2008, 3, 5, 14, 7});
  for (const auto& [building, floor, room] : cases)
    EXPECT_THROW(BuildGuestCardBlock(building, floor, room, day, day, 0), EConvertError)
        << building << "|" << floor << "|" << room;
  EXPECT_NO_THROW(BuildGuestCardBlock("0", "1", "0A", day, day, 0));  // the room is read as hexadecimal
  EXPECT_NO_THROW(BuildGuestCardBlock("0", "1", "01", EncodeDateTime({2000, 1, 1, 0, 0}),
                                      EncodeDateTime({2099, 12, 31, 23, 59}), 0));

  // A year of one or two digits has no third and fourth digit to put on the card;
  // the lock reads the two it holds as 20xx, so 1999 would be a key until 2099.
  for (const int year : {8, 99, 1999, 2100, 9999}) {
    const TDateTime early = EncodeDateTime({year, 3, 5, 14, 7});
    EXPECT_THROW(BuildGuestCardBlock("0", "1", "01", early, day, 0), EConvertError) << year;
    EXPECT_THROW(BuildGuestCardBlock("0", "1", "01", day, early, 0), EConvertError) << year;
  }
}

}  // namespace
