// Who is making a key on an encoder. One card lies on an encoder, so one key
// request at a time: a second request written after the first would land on the
// card just made and hand the guest the wrong key. So a guest's key never waits
// behind another front end's write: the key link and the cloud key operation ask
// with TryClaimEncoder and answer busy, and the XML PMS's ClaimEncoderToWrite
// fails at once when the key link's or the cloud's write holds the encoder. Only
// the XML PMS's own writes queue behind each other, as its protocol has them.
// A test card is no guest's key, and the XML PMS has no busy answer: its write
// waits for the operator's test write under way (kPmsWaitForTestWrite at most)
// and lands on the test card. The operator's writes (the window's test dialog,
// the console, the control socket) never take the encoder while a PMS request
// waits, and fail when any write took it since they asked (they would land on a
// guest's key), so no stream of test writes keeps the PMS from making keys.
// Reads (ClaimEncoder) wait their turn, PMS requests ahead of the operator's.
// The automatic reader takes no claim: its polls are single exchanges that the
// encoder's own exchange lock already orders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

enum class TClaimPriority { Pms, Operator };

class TEncoderClaim {
 public:
  TEncoderClaim() = default;
  TEncoderClaim(const TEncoderClaim&) = delete;
  TEncoderClaim& operator=(const TEncoderClaim&) = delete;
  TEncoderClaim(TEncoderClaim&& other) noexcept : encoder_(other.encoder_) { other.encoder_ = 0; }
  TEncoderClaim& operator=(TEncoderClaim&& other) noexcept;
  ~TEncoderClaim() { Release(); }

  int Encoder() const { return encoder_; }
  explicit operator bool() const { return encoder_ != 0; }
  void Release();

 private:
  friend struct TEncoderClaims;
  explicit TEncoderClaim(int encoder) : encoder_(encoder) {}
  int encoder_ = 0;
};

// The encoder's claim to write a card when no one holds it and no one waits
// for it; nullopt (answer busy) otherwise. `who` says what the claim is for (shown by EncoderClaimHolder).
std::optional<TEncoderClaim> TryClaimEncoder(int encoder, const std::string& who);

// Waits for the encoder's claim: PMS requests in arrival order, an operator's
// only when no PMS request waits. nullopt when `stop` is requested (also
// before the call, and when the claim would be granted as it comes) or `wait`
// passes first.
std::optional<TEncoderClaim> ClaimEncoder(int encoder, TClaimPriority priority, const std::string& who,
                                          std::stop_token stop = {},
                                          std::chrono::steady_clock::duration wait = std::chrono::hours(24 * 365));

// The longest an XML PMS write waits for an operator's test write under way:
// a test write is one exchange and its read-back, under 2 s on a healthy
// encoder; one that holds the encoder longer is in trouble, and the PMS hears
// of it as before (a failed key) rather than waiting with it.
inline constexpr std::chrono::seconds kPmsWaitForTestWrite{5};

// The same to write a card: nullopt at once while another's write holds the
// encoder, and when another's write takes it while this one waits (its card
// would be the one just made). With TClaimPriority::Pms (the XML PMS) a write
// of the XML PMS is no other's: those wait in arrival order; and an operator's
// test write (TClaimPriority::Operator) is waited for, up to kPmsWaitForTestWrite.
std::optional<TEncoderClaim> ClaimEncoderToWrite(int encoder, TClaimPriority priority, const std::string& who,
                                                 std::stop_token stop = {},
                                                 std::chrono::steady_clock::duration wait = std::chrono::hours(24 * 365));

// Where the encoder's writes stand, taken when a write request is queued
// before it asks for the claim (the control socket's card queue).
struct TWriteMark {
  uint64_t Writes = 0;   // write claims granted so far
  bool Writing = false;  // a write holds the encoder
};
TWriteMark EncoderWriteMark(int encoder);

// ClaimEncoderToWrite for the operator's write queued at `mark`: nullopt also
// when a write held the encoder then, or any write took it since (its card
// would be the one just made).
std::optional<TEncoderClaim> ClaimEncoderToWriteAfter(int encoder, const TWriteMark& mark, const std::string& who,
                                                      std::stop_token stop = {});

// What holds the encoder's claim now ("" when free): for a busy answer's text and the status.
std::string EncoderClaimHolder(int encoder);
