// The simulated card encoder without any I/O: checks request frames, keeps
// the card that lies on it and makes each answer; control commands arrive as
// text lines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace encoder_sim {

using Bytes = std::vector<uint8_t>;

inline constexpr std::size_t kFrameSize = 30;
inline constexpr std::size_t kBlockSize = 18;
inline constexpr std::chrono::milliseconds kDefaultDelay{50};
// Past the driver's 800 ms look, with room for a loaded machine.
inline constexpr std::chrono::milliseconds kDefaultLateDelay{1200};

// CRC-8/MAXIM bit by bit: deliberately not the driver's table, so that the
// two check each other.
uint8_t Crc8(const uint8_t* data, std::size_t size);

// Hex bytes separated by spaces.
std::string Hex(const Bytes& bytes);

struct Answer {
  Bytes bytes;  // empty: no answer at all
  std::chrono::milliseconds delay{0};
};

struct Outcome {
  std::string rejected;  // why the request was not accepted; empty when it was
  Answer answer;
};

class Encoder {
 public:
  explicit Encoder(std::chrono::milliseconds delay = kDefaultDelay) : delay_(delay) {}

  // One request as received (any length).
  Outcome Request(const Bytes& request);

  // One command line; gives the reply line ("ok ..." or "error ...").
  std::string Command(const std::string& line);
  bool QuitRequested() const { return quit_; }

 private:
  enum class Card { None, Blank, Foreign, Guest };

  Bytes ReadAnswer() const;
  Answer Shaped(Bytes bytes);

  Card card_ = Card::None;
  std::array<uint8_t, kBlockSize> block_{};
  std::chrono::milliseconds delay_;
  // Faults for the next accepted request only.
  std::optional<std::chrono::milliseconds> late_;
  std::optional<std::size_t> length_;
  std::optional<Bytes> exact_;
  bool silent_ = false;
  bool quit_ = false;
};

}  // namespace encoder_sim
