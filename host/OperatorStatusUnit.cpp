#include "OperatorStatusUnit.h"

#include <ctime>
#include <mutex>

#include "GlobalUnit.h"

namespace {

std::mutex StatusMutex;
TOperatorStatus Status;
long CardsDay = -1;  // the local day CardsToday counts, as days since the epoch

long LocalDay(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<long>(local.tm_year) * 366 + local.tm_yday;
}

// Applies `change` under the lock; tells the window only when it changed something.
template <class Change>
void Update(Change&& change) {
  bool changed;
  {
    std::lock_guard lock(StatusMutex);
    changed = change(Status);
  }
  if (!changed) return;
  if (TActivityTap* tap = ActivityTap.load()) tap->StatusChanged();
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) notifier->StatusChanged();
}

void SetEncoder(const std::string& port, TEncoderState state, const std::string& reason) {
  Update([&](TOperatorStatus& s) {
    if (s.EncoderPort == port && s.Encoder == state && s.EncoderReason == reason) return false;
    s.EncoderPort = port;
    s.Encoder = state;
    s.EncoderReason = reason;
    s.EncoderSince = std::chrono::system_clock::now();
    return true;
  });
}

}  // namespace

TOperatorStatus OperatorStatus() {
  std::lock_guard lock(StatusMutex);
  TOperatorStatus copy = Status;
  if (CardsDay != LocalDay(std::chrono::system_clock::now())) copy.CardsToday = 0;
  return copy;
}

void SetEncoderOpen(const std::string& port) { SetEncoder(port, TEncoderState::Open, {}); }
void SetEncoderNotOpen(const std::string& port, const std::string& reason) {
  SetEncoder(port, TEncoderState::NotOpen, reason);
}
void SetEncoderClosed(const std::string& port) { SetEncoder(port, TEncoderState::Closed, {}); }

void SetEncoderAnswered(bool answered) {
  Update([&](TOperatorStatus& s) {
    const TEncoderState next = answered ? TEncoderState::Open : TEncoderState::NotAnswering;
    // Only an open port can stop or start answering; "since" keeps the first miss.
    if ((s.Encoder != TEncoderState::Open && s.Encoder != TEncoderState::NotAnswering) || s.Encoder == next)
      return false;
    s.Encoder = next;
    s.EncoderSince = std::chrono::system_clock::now();
    return true;
  });
}

void SetListenerPort(int port) {
  Update([&](TOperatorStatus& s) {
    if (s.ListenerPort == port) return false;
    s.ListenerPort = port;
    return true;
  });
}

void SetPmsConnections(std::size_t count) {
  Update([&](TOperatorStatus& s) {
    if (s.PmsConnections == count) return false;
    s.PmsConnections = count;
    return true;
  });
}

void CountCardIssued() {
  Update([](TOperatorStatus& s) {
    const long today = LocalDay(std::chrono::system_clock::now());
    if (CardsDay != today) {
      CardsDay = today;
      s.CardsToday = 0;
    }
    ++s.CardsToday;
    return true;
  });
}

void ResetOperatorStatus() {
  std::lock_guard lock(StatusMutex);
  Status = TOperatorStatus{};
  CardsDay = -1;
}
