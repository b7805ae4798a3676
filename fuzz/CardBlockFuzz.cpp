// The guest card block. Input, NUL-separated: building, floor and room texts,
// then the check-in and check-out times and the serial number as the door
// lock can reach them (times a request can carry, moved by any DelayMinutes).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "CardBlockUnit.h"
#include "DateTimeUnit.h"
#include "FuzzSupport.h"

namespace {

TDateTime ReachableTime(FuzzedDataProvider& in) {
  TDateTimeParts p;
  p.Year = in.ConsumeIntegralInRange(1, 9999);
  p.Month = in.ConsumeIntegralInRange(1, 12);
  p.Day = in.ConsumeIntegralInRange(1, 28);
  p.Hour = in.ConsumeIntegralInRange(0, 23);
  p.Minute = in.ConsumeIntegralInRange(0, 59);
  p.Second = in.ConsumeIntegralInRange(0, 59);
  return IncMinutes(EncodeDateTime(p), in.ConsumeIntegral<int32_t>());
}

std::string TwoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string Hex(uint8_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// The five period bytes are the decimal digits of the parts, read as hex.
void CheckPeriod(const uint8_t* bytes, TDateTime when) {
  const TDateTimeParts p = DecodeDateTime(when);
  if (p.Year < 1000 || p.Year > 9999) return;  // no two clean year digits to compare
  FUZZ_CHECK(Hex(bytes[0]) == TwoDigits(p.Year % 100));
  FUZZ_CHECK(Hex(bytes[1]) == TwoDigits(p.Month));
  FUZZ_CHECK(Hex(bytes[2]) == TwoDigits(p.Day));
  FUZZ_CHECK(Hex(bytes[3]) == TwoDigits(p.Hour));
  FUZZ_CHECK(Hex(bytes[4]) == TwoDigits(p.Minute));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = Fields(data, size, 3);
  const std::string tail = Tail(data, size, 3);
  FuzzedDataProvider rest(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  const TDateTime checkIn = ReachableTime(rest);
  const TDateTime checkOut = ReachableTime(rest);
  // NextCardNo keeps the serial in 0..999998.
  const int64_t serial = rest.ConsumeIntegralInRange<int64_t>(0, 999998);

  TCardBlock block, drawnLater;
  try {
    block = BuildGuestCardBlock(f[0], f[1], f[2], checkIn, checkOut, serial);
    drawnLater = BuildGuestCardBlock(f[0], f[1], f[2], checkIn, checkOut, 0);
  } catch (const std::invalid_argument&) {
    return 0;  // a text or a year that does not convert: the request fails
  } catch (const std::out_of_range&) {
    return 0;  // a year of one digit has no tens to take
  }
  // The door lock builds the block first and puts the serial number in last.
  PutSerialNo(drawnLater, serial);
  FUZZ_CHECK(drawnLater == block);
  FUZZ_CHECK(block[0] == 0xFF && block[16] == 0x33 && block[17] == 0x01);
  FUZZ_CHECK(block[1] == BuildingFloorByte(f[0], f[1]));
  FUZZ_CHECK(block[2] == HexTextToByte(f[2]));
  CheckPeriod(&block[3], checkIn);
  CheckPeriod(&block[8], checkOut);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(serial));
  FUZZ_CHECK(Hex(block[13]) + Hex(block[14]) + Hex(block[15]) == digits);
  FUZZ_CHECK(CardNoOfSerialBytes(block[13], block[14], block[15]) == int64_t{block[13]} + block[14] + block[15]);
  return 0;
}
