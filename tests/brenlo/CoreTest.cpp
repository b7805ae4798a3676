// The frame bytes and the CRC, without a port.
#include "BrenloInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EncoderSimFixture.h"
#include "brenlo.h"

namespace {

using namespace brenlo;

// Gives Crc, which takes a Bytes, the pointer and size form of Crc8, so both can run over the same
// range and be compared.
uint8_t BitwiseCrc(const uint8_t* data, std::size_t size) { return Crc(Bytes(data, data + size)); }

Bytes ToBytes(const Frame& frame) { return Bytes(frame.begin(), frame.end()); }

const Bytes kReadFrame = FromHex("53 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6C 44 5A");
// Building 00, floor 01, room 01, 2008-03-05 14:07 to 2008-03-06 12:00, serial 2.
const Bytes kWorkedBlock = FromHex("FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01");
// The 18 block bytes fill frame bytes 2 to 19, seven zeros follow, and the CRC FE sits at byte 28
// between 6C and 5A.
const Bytes kWorkedFrame =
    FromHex("53 33 FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01 00 00 00 00 00 00 00 6C FE 5A");

TEST(Crc, PublishedCheckValueAndTableMatchTheBitwiseDefinition) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc8(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA1);
  EXPECT_EQ(BitwiseCrc(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA1);
  // Each single byte reaches exactly one table entry.
  for (unsigned v = 0; v < 256; ++v) {
    const uint8_t byte = static_cast<uint8_t>(v);
    EXPECT_EQ(Crc8(&byte, 1), BitwiseCrc(&byte, 1)) << "entry " << v;
  }
  const uint8_t first[] = {1, 2, 3};
  EXPECT_EQ(Crc8(&first[0], 1), 94);
  EXPECT_EQ(Crc8(&first[1], 1), 188);
  // With a CRC that starts at zero, the value for 3 is the XOR of those for 1 and 2: 94 ^ 188 =
  // 226.
  EXPECT_EQ(Crc8(&first[2], 1), 226);
}

TEST(Crc, ExportCoversBytesOneToTwentySevenOnly) {
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"read request", kReadFrame, 0x44},
      {"worked example write", kWorkedFrame, 0xFE},
      {"all zero", Bytes(30, 0), 0x00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc(c.frame.data()), c.expected) << c.name;
    // crc takes the whole frame and skips byte 0 itself, so the reference starts one byte in and
    // runs over 27 bytes.
    EXPECT_EQ(crc(c.frame.data()), BitwiseCrc(c.frame.data() + 1, 27)) << c.name;
  }
  Bytes frame = kWorkedFrame;
  const uint8_t base = crc(frame.data());
  // Byte 28 holds the CRC itself; as it is not covered, the result is the same before and after it
  // is filled in.
  for (std::size_t outside : {std::size_t{0}, std::size_t{28}, std::size_t{29}}) {
    Bytes changed = frame;
    changed[outside] ^= 0xFF;
    EXPECT_EQ(crc(changed.data()), base) << "byte " << outside << " is not covered";
  }
  // The first, a middle and the last covered byte. A CRC detects every single-bit change, so the
  // flipped bit cannot give the old value by chance.
  for (std::size_t inside : {std::size_t{1}, std::size_t{14}, std::size_t{27}}) {
    Bytes changed = frame;
    changed[inside] ^= 0x01;
    EXPECT_NE(crc(changed.data()), base) << "byte " << inside << " is covered";
  }
  // The same 0 comes from an all-zero frame, so the result alone does not reveal a null pointer.
  EXPECT_EQ(crc(nullptr), 0);
}

TEST(Frames, ReadAndWriteLayouts) {
  EXPECT_EQ(ToBytes(ReadFrame()), kReadFrame);
  EXPECT_EQ(ToBytes(WriteFrame(kWorkedBlock.data(), 1)), kWorkedFrame);

  // Type 2 takes five bytes, then ten pairs 00 01.
  const uint8_t five[] = {1, 2, 3, 4, 5, 0xEE, 0xEE};
  // A sixth or seventh byte copied by mistake would put EE at frame bytes 7 and 8, where 00 01
  // belongs.
  EXPECT_EQ(ToBytes(WriteFrame(five, 2)),
            FromHex("53 50 01 02 03 04 05 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 6C D5 5A"));

  // Bytes past the block never reach the frame.
  Bytes longer = kWorkedBlock;
  longer.resize(30, 0xEE);
  EXPECT_EQ(ToBytes(WriteFrame(longer.data(), 1)), kWorkedFrame);

  // 0x33 and 0x50 are the command bytes of types 1 and 2, yet as types they give zeros too,
  // without markers or CRC.
  for (int32_t type : {0, 3, -1, 0x33, 0x50}) EXPECT_EQ(ToBytes(WriteFrame(kWorkedBlock.data(), type)), Bytes(30, 0)) << type;
}

TEST(DevicePath, ComNamesMapToTtySAndOtherNamesStay) {
  struct Case {
    const char* name;
    const char* path;
  };
  // The port number drops by one, so COM10 gives ttyS9. Zero, a leading zero, a sign, trailing
  // text or a tenth digit leaves the name as it is.
  const std::vector<Case> cases = {
      {"COM1", "/dev/ttyS0"},       {"COM2", "/dev/ttyS1"},         {"COM10", "/dev/ttyS9"},
      {"com3", "/dev/ttyS2"},       {"CoM4", "/dev/ttyS3"},         {"COM999999999", "/dev/ttyS999999998"},
      {"COM0", "COM0"},             {"COM01", "COM01"},             {"COM", "COM"},
      {"COM1x", "COM1x"},           {"COM-1", "COM-1"},             {"COM1234567890", "COM1234567890"},
      {" COM1", " COM1"},           {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    ASSERT_TRUE(DevicePath(c.name, out, sizeof out)) << c.name;
    EXPECT_STREQ(out, c.path) << c.name;
  }
  char small[10];
  // Nine characters and the terminating NUL fill the ten bytes exactly.
  EXPECT_TRUE(DevicePath("/dev/tty1", small, sizeof small));
  EXPECT_FALSE(DevicePath("/dev/ttyS10", small, sizeof small));
  // The size that counts is that of the mapped path, not of the six-character name.
  EXPECT_FALSE(DevicePath("COM100", small, sizeof small));  // /dev/ttyS99 does not fit
}

}  // namespace
