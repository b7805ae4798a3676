// The lock's 18-byte guest card block, built from room texts, a validity
// period and a card serial number. Pure functions; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "DateTimeUnit.h"

using TCardBlock = std::array<uint8_t, 18>;

// A room or date text that does not convert.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A decimal text read as if its digits were hexadecimal, low eight bits:
// "15" gives 0x15, "123" gives 0x23. Throws EConvertError for anything that is
// not a hexadecimal number of at most 32 bits.
uint8_t HexTextToByte(std::string_view text);

// Byte 1: building and floor codes joined; a joined value below 10 gets an F
// in front ("5" gives 0xF5), a longer one keeps its last two digits.
uint8_t BuildingFloorByte(std::string_view building, std::string_view floor);

TCardBlock BuildGuestCardBlock(std::string_view building, std::string_view floor, std::string_view room,
                               TDateTime checkIn, TDateTime checkOut, int64_t serialNo);

// Bytes 13 to 15: the serial number's six digits in pairs. Lets a block be
// built, and fail, before its serial number is drawn.
void PutSerialNo(TCardBlock& block, int64_t serialNo);

// The card number: the plain sum of the three serial bytes (not the serial number).
inline int64_t CardNoOfSerialBytes(uint8_t a, uint8_t b, uint8_t c) { return int64_t{a} + b + c; }
