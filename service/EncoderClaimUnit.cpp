#include "EncoderClaimUnit.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace {

struct TEncoderState {
  bool held = false;
  bool heldToWrite = false;
  bool heldByPmsWrite = false;
  bool heldByTestWrite = false;  // an operator's write: a test card, no guest's key
  uint64_t writes = 0;         // write claims granted so far
  uint64_t foreignWrites = 0;  // of them, those not of the XML PMS's queue
  std::string holder;
  std::deque<uint64_t> pmsQueue;  // tickets of waiting PMS requests, oldest first
  int operatorsWaiting = 0;
};

struct TClaims {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<int, TEncoderState> encoders;
  uint64_t nextTicket = 1;
};

TClaims& Claims() {
  static TClaims claims;
  return claims;
}

}  // namespace

struct TEncoderClaims {
  static TEncoderClaim Make(int encoder) { return TEncoderClaim(encoder); }
};

TEncoderClaim& TEncoderClaim::operator=(TEncoderClaim&& other) noexcept {
  if (this != &other) {
    Release();
    encoder_ = other.encoder_;
    other.encoder_ = 0;
  }
  return *this;
}

void TEncoderClaim::Release() {
  if (encoder_ == 0) return;
  TClaims& claims = Claims();
  {
    std::lock_guard lock(claims.mutex);
    TEncoderState& state = claims.encoders[encoder_];
    state.held = false;
    state.heldToWrite = false;
    state.heldByPmsWrite = false;
    state.heldByTestWrite = false;
    state.holder.clear();
  }
  claims.changed.notify_all();
  encoder_ = 0;
}

std::optional<TEncoderClaim> TryClaimEncoder(int encoder, const std::string& who) {
  TClaims& claims = Claims();
  std::lock_guard lock(claims.mutex);
  TEncoderState& state = claims.encoders[encoder];
  if (state.held || !state.pmsQueue.empty() || state.operatorsWaiting > 0) return std::nullopt;
  state.held = true;
  state.heldToWrite = true;
  state.heldByPmsWrite = false;
  state.heldByTestWrite = false;
  ++state.writes;
  ++state.foreignWrites;
  state.holder = who;
  return TEncoderClaims::Make(encoder);
}

namespace {

std::optional<TEncoderClaim> Claim(int encoder, TClaimPriority priority, const std::string& who, std::stop_token stop,
                                   std::chrono::steady_clock::duration wait, bool toWrite,
                                   const TWriteMark* since = nullptr) {
  // A stop lets only what already holds the encoder finish.
  if (stop.stop_requested()) return std::nullopt;
  TClaims& claims = Claims();
  std::unique_lock lock(claims.mutex);
  TEncoderState& state = claims.encoders[encoder];
  const bool pms = priority == TClaimPriority::Pms;
  // The XML PMS's own writes queue behind each other, as its protocol has
  // them (the PMS sent both and knows), and behind a test card under way;
  // nobody's write waits behind another's guest key.
  if (toWrite && state.heldToWrite && !(pms && (state.heldByPmsWrite || state.heldByTestWrite))) return std::nullopt;
  if (since != nullptr && (since->Writing || since->Writes != state.writes)) return std::nullopt;
  const uint64_t writesBefore = pms ? state.foreignWrites : state.writes;
  // The test write this one found holding the encoder (its grant number), 0 for none.
  const uint64_t testWrite = toWrite && pms && state.heldByTestWrite ? state.writes : 0;
  const uint64_t ticket = claims.nextTicket++;
  if (pms)
    state.pmsQueue.push_back(ticket);
  else
    ++state.operatorsWaiting;
  const auto myTurn = [&] {
    if (state.held) return false;
    return pms ? state.pmsQueue.front() == ticket : state.pmsQueue.empty();
  };
  const auto until = std::chrono::steady_clock::now() + wait;
  bool turn;
  if (testWrite != 0) {
    // Only the test write is waited for within the bound; once it is done,
    // the PMS's own writes ahead of this one are waited for as always.
    const auto testUntil = std::min(until, std::chrono::steady_clock::now() + kPmsWaitForTestWrite);
    turn = claims.changed.wait_until(lock, stop, testUntil, myTurn);
    const bool testWriteDone = !state.held || !state.heldByTestWrite || state.writes != testWrite;
    if (!turn && testWriteDone && !stop.stop_requested()) turn = claims.changed.wait_until(lock, stop, until, myTurn);
  } else {
    turn = claims.changed.wait_until(lock, stop, until, myTurn);
  }
  // wait_until still says true on a stop when it is this one's turn: the stop wins.
  const bool got = turn && !stop.stop_requested() &&
                   (!toWrite || (pms ? state.foreignWrites : state.writes) == writesBefore);
  if (pms)
    std::erase(state.pmsQueue, ticket);
  else
    --state.operatorsWaiting;
  if (!got) {
    // A waiter behind this one may be next now.
    claims.changed.notify_all();
    return std::nullopt;
  }
  state.held = true;
  state.heldToWrite = toWrite;
  state.heldByPmsWrite = toWrite && pms;
  state.heldByTestWrite = toWrite && !pms;
  if (toWrite) ++state.writes;
  if (toWrite && !pms) ++state.foreignWrites;
  state.holder = who;
  return TEncoderClaims::Make(encoder);
}

}  // namespace

std::optional<TEncoderClaim> ClaimEncoder(int encoder, TClaimPriority priority, const std::string& who,
                                          std::stop_token stop, std::chrono::steady_clock::duration wait) {
  return Claim(encoder, priority, who, stop, wait, false);
}

std::optional<TEncoderClaim> ClaimEncoderToWrite(int encoder, TClaimPriority priority, const std::string& who,
                                                 std::stop_token stop, std::chrono::steady_clock::duration wait) {
  return Claim(encoder, priority, who, stop, wait, true);
}

TWriteMark EncoderWriteMark(int encoder) {
  TClaims& claims = Claims();
  std::lock_guard lock(claims.mutex);
  const TEncoderState& state = claims.encoders[encoder];
  return {state.writes, state.heldToWrite};
}

std::optional<TEncoderClaim> ClaimEncoderToWriteAfter(int encoder, const TWriteMark& mark, const std::string& who,
                                                      std::stop_token stop) {
  return Claim(encoder, TClaimPriority::Operator, who, stop, std::chrono::hours(24 * 365), true, &mark);
}

std::string EncoderClaimHolder(int encoder) {
  TClaims& claims = Claims();
  std::lock_guard lock(claims.mutex);
  const auto it = claims.encoders.find(encoder);
  return it == claims.encoders.end() || !it->second.held ? std::string() : it->second.holder;
}
