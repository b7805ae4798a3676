/*
 * Checks each request frame against a fixed layout, acts on a simulated card and builds the bytes
 * to send back; nothing here waits or touches a device. Request refuses a bad frame before it
 * looks at the card, so a refused request neither changes the card nor uses up a waiting fault.
 * The answer to an accepted one goes through Shaped, which applies and clears the one-shot faults
 * that Command set earlier. Command and Request share the card, the block and the faults, so their
 * order decides what each answer holds.
 */
#include "Encoder.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace encoder_sim {
namespace {

constexpr uint8_t kStart = 0x53, kEnd = 0x5A, kTrailer = 0x6C;
constexpr uint8_t kRead = 0x39, kWriteType1 = 0x33, kWriteType2 = 0x50;
// kNoCard equals kRead, so only the length tells a "no card" status (3 bytes) from a full read
// answer (30 bytes): both begin 53 39.
constexpr uint8_t kWritten = 0x38, kForeign = 0x27, kNoCard = 0x39;
// Byte 1 is the command and the 18 block bytes fill 2 to 19; Request looks at 20 to 26 only
// through the CRC.
constexpr std::size_t kTrailerIndex = 27, kCrcIndex = 28, kBlockFirst = 2;
// The block's serial bytes, which a read answer carries at 15 to 17.
constexpr std::size_t kSerialFirst = 13;
constexpr std::size_t kMaxAnswer = 4096;
constexpr long kMaxDelayMs = 60000;

Bytes Status(uint8_t code) { return {kStart, code, kEnd}; }

// Takes one or two digits in either case: "5" gives 0x05, "fF" gives 0xFF, "0x5" is refused for
// its length. On failure value stays as it was.
bool ParseHexByte(const std::string& text, uint8_t& value) {
  if (text.empty() || text.size() > 2) return false;
  unsigned parsed = 0;
  for (char c : text) {
    parsed <<= 4;
    if (c >= '0' && c <= '9') parsed |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') parsed |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') parsed |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  value = static_cast<uint8_t>(parsed);
  return true;
}

bool ParseNumber(std::istringstream& in, long low, long high, long& value) {
  std::string word;
  if (!(in >> word)) return false;
  try {
    std::size_t used = 0;
    value = std::stol(word, &used);
    // The whole word must be a number, so "12x" fails with used at 2. value may already be changed
    // when this gives false.
    return used == word.size() && value >= low && value <= high;
  } catch (...) {
    // std::stol throws both for text without a number and for one too large for a long.
    return false;
  }
}

}  // namespace

// Works from the low bit up, starting at 0, so empty input gives 0. The single byte 0x01 runs
// through 8C, 46, 23, 9D, C2, 61, BC and ends as 5E.
uint8_t Crc8(const uint8_t* data, std::size_t size) {
  uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
  }
  return crc;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += part;
  }
  return text;
}

Outcome Encoder::Request(const Bytes& request) {
  // Must come first: the checks below index fixed positions.
  if (request.size() != kFrameSize) return {"length " + std::to_string(request.size()), {}};
  if (request[0] != kStart || request[kFrameSize - 1] != kEnd || request[kTrailerIndex] != kTrailer)
    return {"markers", {}};
  // Covers the 27 bytes from the command to the trailer; the start marker is left out.
  if (Crc8(request.data() + 1, kTrailerIndex) != request[kCrcIndex]) return {"crc", {}};

  Bytes answer;
  switch (request[1]) {
    case kRead:
      if (card_ == Card::None) answer = Status(kNoCard);
      else if (card_ == Card::Foreign) answer = Status(kForeign);
      else answer = ReadAnswer();
      break;
    case kWriteType1:
    case kWriteType2:
      if (card_ == Card::None) {
        answer = Status(kNoCard);
      } else if (card_ == Card::Foreign) {
        answer = Status(kForeign);
      } else {
        // A type 2 write is acknowledged but changes nothing we read back.
        if (request[1] == kWriteType1) {
          // A blank card becomes a guest card here, and a guest card gets its block replaced.
          std::copy_n(request.begin() + kBlockFirst, kBlockSize, block_.begin());
          card_ = Card::Guest;
        }
        answer = Status(kWritten);
      }
      break;
    default: {
      char code[8];
      std::snprintf(code, sizeof code, "%02X", request[1]);
      // Returns without Shaped, so a fault set for the next answer keeps waiting.
      return {std::string("command ") + code, {}};
    }
  }
  return {"", Shaped(std::move(answer))};
}

// Laid out as a request frame, so the block's serial bytes 13 to 15 land at
// answer bytes 15 to 17.
Bytes Encoder::ReadAnswer() const {
  Bytes answer(kFrameSize, 0);
  answer[0] = kStart;
  answer[1] = kRead;
  std::copy(block_.begin(), block_.end(), answer.begin() + kBlockFirst);
  answer[kTrailerIndex] = kTrailer;
  // Needs the trailer in place, since the CRC covers it.
  answer[kCrcIndex] = Crc8(answer.data() + 1, kTrailerIndex);
  answer[kFrameSize - 1] = kEnd;
  return answer;
}

// Order matters: exact bytes replace the answer, the length then cuts or pads them, and silence
// beats both. "answer 01 02" with "length 4" gives 01 02 00 00. All four faults are cleared
// together, even one that another overrode.
Answer Encoder::Shaped(Bytes bytes) {
  Answer answer{std::move(bytes), late_.value_or(delay_)};
  if (exact_) answer.bytes = *exact_;
  if (length_) answer.bytes.resize(*length_, 0);
  if (silent_) answer.bytes.clear();
  late_.reset();
  length_.reset();
  exact_.reset();
  silent_ = false;
  return answer;
}

// Arguments are parsed into locals first, so a line that gives an error leaves the card and the
// faults unchanged.
std::string Encoder::Command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return "error empty command";
  const auto ok = [&](const std::string& what) { return "ok " + what; };

  if (word == "blank") {
    card_ = Card::Blank;
    block_.fill(0);
    return ok("blank");
  }
  if (word == "foreign") {
    card_ = Card::Foreign;
    block_.fill(0);
    return ok("foreign");
  }
  if (word == "card") {
    std::array<uint8_t, 3> serial{};
    for (auto& b : serial) {
      std::string text;
      if (!(in >> text) || !ParseHexByte(text, b)) return "error card needs three hex bytes";
    }
    block_.fill(0);
    block_[0] = 0xFF;
    std::copy(serial.begin(), serial.end(), block_.begin() + kSerialFirst);
    block_[16] = 0x33;
    block_[17] = 0x01;
    card_ = Card::Guest;
    return ok("card " + Hex(Bytes(serial.begin(), serial.end())));
  }
  if (word == "remove") {
    // The block may keep old bytes: without a card no request reads them, and each command that
    // places a card refills it.
    card_ = Card::None;
    return ok("remove");
  }
  if (word == "late") {
    long ms = kDefaultLateDelay.count();
    // At the end of the line the default stands; anything else there must be a valid number.
    if (in >> std::ws; !in.eof() && !ParseNumber(in, 0, kMaxDelayMs, ms)) return "error late needs milliseconds";
    late_ = std::chrono::milliseconds(ms);
    return ok("late " + std::to_string(ms));
  }
  if (word == "length") {
    long n = 0;
    if (!ParseNumber(in, 0, static_cast<long>(kMaxAnswer), n)) return "error length needs a byte count";
    length_ = static_cast<std::size_t>(n);
    return ok("length " + std::to_string(n));
  }
  if (word == "answer") {
    Bytes bytes;
    std::string text;
    while (in >> text) {
      uint8_t b = 0;
      if (!ParseHexByte(text, b) || bytes.size() == kMaxAnswer) return "error answer needs hex bytes";
      bytes.push_back(b);
    }
    // With no bytes given this still holds a value, an empty one, which replaces the real answer.
    exact_ = bytes;
    return ok("answer " + Hex(bytes));
  }
  if (word == "silent") {
    silent_ = true;
    return ok("silent");
  }
  if (word == "delay") {
    long ms = 0;
    if (!ParseNumber(in, 0, kMaxDelayMs, ms)) return "error delay needs milliseconds";
    delay_ = std::chrono::milliseconds(ms);
    return ok("delay " + std::to_string(ms));
  }
  if (word == "quit") {
    // Only sets a flag, so the caller can still print the reply before it stops.
    quit_ = true;
    return ok("quit");
  }
  return "error unknown command " + word + " (see --help)";
}

}  // namespace encoder_sim
