// The frame layout and its CRC: the bytes that go on the line.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "BrenloInternal.h"

namespace brenlo {
namespace {

constexpr uint8_t kStart = 0x53;  // "S"
constexpr uint8_t kEnd = 0x5A;    // "Z"
constexpr uint8_t kTrailer = 0x6C;
constexpr uint8_t kReadCommand = 0x39;
constexpr uint8_t kWriteType1Command = 0x33;
constexpr uint8_t kWriteType2Command = 0x50;
constexpr std::size_t kPayloadFirst = 2;
// Type 2 fills the rest of the payload, bytes 7 to 26, with ten pairs 00 01.
constexpr std::size_t kType2FillFirst = kPayloadFirst + kType2DataSize;

// The standard CRC-8/MAXIM table (reflected polynomial 0x8C).
constexpr std::array<uint8_t, 256> kCrcTable = {
    0,   94,  188, 226, 97,  63,  221, 131, 194, 156, 126, 32,  163, 253, 31,  65,
    157, 195, 33,  127, 252, 162, 64,  30,  95,  1,   227, 189, 62,  96,  130, 220,
    35,  125, 159, 193, 66,  28,  254, 160, 225, 191, 93,  3,   128, 222, 60,  98,
    190, 224, 2,   92,  223, 129, 99,  61,  124, 34,  192, 158, 29,  67,  161, 255,
    70,  24,  250, 164, 39,  121, 155, 197, 132, 218, 56,  102, 229, 187, 89,  7,
    219, 133, 103, 57,  186, 228, 6,   88,  25,  71,  165, 251, 120, 38,  196, 154,
    101, 59,  217, 135, 4,   90,  184, 230, 167, 249, 27,  69,  198, 152, 122, 36,
    248, 166, 68,  26,  153, 199, 37,  123, 58,  100, 134, 216, 91,  5,   231, 185,
    140, 210, 48,  110, 237, 179, 81,  15,  78,  16,  242, 172, 47,  113, 147, 205,
    17,  79,  173, 243, 112, 46,  204, 146, 211, 141, 111, 49,  178, 236, 14,  80,
    175, 241, 19,  77,  206, 144, 114, 44,  109, 51,  209, 143, 12,  82,  176, 238,
    50,  108, 142, 208, 83,  13,  239, 177, 240, 174, 76,  18,  145, 207, 45,  115,
    202, 148, 118, 40,  171, 245, 23,  73,  8,   86,  180, 234, 105, 55,  213, 139,
    87,  9,   235, 181, 54,  104, 138, 212, 149, 203, 41,  119, 244, 170, 72,  22,
    233, 183, 85,  11,  136, 214, 52,  106, 43,  117, 151, 201, 74,  20,  246, 168,
    116, 42,  200, 150, 21,  75,  169, 247, 182, 232, 10,  84,  215, 137, 107, 53,
};

Frame Framed(uint8_t command) {
  Frame frame{};
  frame[0] = kStart;
  frame[1] = command;
  frame[kTrailerIndex] = kTrailer;
  frame[kFrameSize - 1] = kEnd;
  return frame;
}

void SealCrc(Frame& frame) { frame[kCrcIndex] = FrameCrc(frame.data()); }

}  // namespace

uint8_t Crc8(const uint8_t* data, std::size_t size) {
  uint8_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = kCrcTable[value ^ data[i]];
  return value;
}

uint8_t FrameCrc(const uint8_t* frame) { return Crc8(frame + kCrcFirst, kCrcCount); }

Frame ReadFrame() {
  Frame frame = Framed(kReadCommand);
  SealCrc(frame);
  return frame;
}

Frame WriteFrame(const uint8_t* data, int32_t type) {
  if (type == 1) {
    Frame frame = Framed(kWriteType1Command);
    std::memcpy(frame.data() + kPayloadFirst, data, kType1DataSize);
    SealCrc(frame);
    return frame;
  }
  if (type == 2) {
    Frame frame = Framed(kWriteType2Command);
    std::memcpy(frame.data() + kPayloadFirst, data, kType2DataSize);
    for (std::size_t i = kType2FillFirst; i < kTrailerIndex; i += 2) frame[i + 1] = 1;
    SealCrc(frame);
    return frame;
  }
  return Frame{};
}

bool DevicePath(const char* portName, char* out, std::size_t outSize) {
  const bool comPrefix = std::toupper(static_cast<unsigned char>(portName[0])) == 'C' &&
                         std::toupper(static_cast<unsigned char>(portName[1])) == 'O' &&
                         std::toupper(static_cast<unsigned char>(portName[2])) == 'M';
  if (comPrefix && portName[3] >= '1' && portName[3] <= '9') {
    unsigned long number = 0;
    const char* p = portName + 3;
    // Nine digits at most, so the number cannot overflow.
    std::size_t digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 9) {
      number = number * 10 + static_cast<unsigned long>(*p - '0');
      ++p;
      ++digits;
    }
    if (*p == '\0') {
      const int written = std::snprintf(out, outSize, "/dev/ttyS%lu", number - 1);
      return written > 0 && static_cast<std::size_t>(written) < outSize;
    }
  }
  const std::size_t length = std::strlen(portName);
  if (length >= outSize) return false;
  std::memcpy(out, portName, length + 1);
  return true;
}

}  // namespace brenlo
