#include "CardBlockUnit.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace {

std::optional<uint32_t> ParseHex32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<int64_t> ParseDecimal32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 0x80000000LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFFLL) return std::nullopt;
  return v;
}

[[noreturn]] void Fail(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

uint8_t TwoDigits(int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return HexTextToByte(buf);
}

void PutPeriod(uint8_t* out, TDateTime when) {
  const TDateTimeParts p = DecodeDateTime(when);
  // The card holds two digits of the year, which the lock reads as 20xx: 1999
  // would be written as 2099, a key that never ends.
  if (p.Year < 2000 || p.Year > 2099)
    throw EConvertError("the year " + std::to_string(p.Year) + " does not fit the card (2000 to 2099)");
  char year[16];
  std::snprintf(year, sizeof year, "%d", p.Year);
  // The third and fourth digits of the year as written; a year of fewer
  // digits has none, which fails the conversion like any other bad text.
  const std::string_view digits(year);
  out[0] = HexTextToByte(digits.substr(std::min<std::size_t>(2, digits.size()), 2));
  out[1] = TwoDigits(p.Month);
  out[2] = TwoDigits(p.Day);
  out[3] = TwoDigits(p.Hour);
  out[4] = TwoDigits(p.Minute);
}

}  // namespace

uint8_t HexTextToByte(std::string_view text) {
  const auto v = ParseHex32(text);
  if (!v) Fail(text);
  return static_cast<uint8_t>(*v & 0xFF);
}

uint8_t BuildingFloorByte(std::string_view building, std::string_view floor) {
  const std::string joined = std::string(building) + std::string(floor);
  const auto value = ParseDecimal32(joined);
  if (!value) Fail(joined);
  return *value >= 10 ? HexTextToByte(joined) : HexTextToByte("F" + joined);
}

TCardBlock BuildGuestCardBlock(std::string_view building, std::string_view floor, std::string_view room,
                               TDateTime checkIn, TDateTime checkOut, int64_t serialNo) {
  TCardBlock block{};
  block[0] = 0xFF;
  block[1] = BuildingFloorByte(building, floor);
  block[2] = HexTextToByte(room);
  PutPeriod(&block[3], checkIn);
  PutPeriod(&block[8], checkOut);
  PutSerialNo(block, serialNo);
  block[16] = 0x33;
  block[17] = 0x01;
  return block;
}

void PutSerialNo(TCardBlock& block, int64_t serialNo) {
  char serial[24];
  std::snprintf(serial, sizeof serial, "%06lld", static_cast<long long>(serialNo));
  const std::string_view digits(serial);
  block[13] = HexTextToByte(digits.substr(0, 2));
  block[14] = HexTextToByte(digits.substr(2, 2));
  block[15] = HexTextToByte(digits.substr(4, 2));
}
