#include "EncoderClaimUnit.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace {

struct TEncoderState {
  bool held = false;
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
  state.holder = who;
  return TEncoderClaim(encoder);
}

std::optional<TEncoderClaim> ClaimEncoder(int encoder, TClaimPriority priority, const std::string& who,
                                          std::stop_token stop, std::chrono::steady_clock::duration wait) {
  TClaims& claims = Claims();
  std::unique_lock lock(claims.mutex);
  TEncoderState& state = claims.encoders[encoder];
  const bool pms = priority == TClaimPriority::Pms;
  const uint64_t ticket = claims.nextTicket++;
  if (pms)
    state.pmsQueue.push_back(ticket);
  else
    ++state.operatorsWaiting;
  const auto myTurn = [&] {
    if (state.held) return false;
    return pms ? state.pmsQueue.front() == ticket : state.pmsQueue.empty();
  };
  const bool got = claims.changed.wait_for(lock, stop, wait, myTurn);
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
  state.holder = who;
  return TEncoderClaim(encoder);
}

std::string EncoderClaimHolder(int encoder) {
  TClaims& claims = Claims();
  std::lock_guard lock(claims.mutex);
  const auto it = claims.encoders.find(encoder);
  return it == claims.encoders.end() || !it->second.held ? std::string() : it->second.holder;
}
