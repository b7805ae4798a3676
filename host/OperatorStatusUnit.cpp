#include "OperatorStatusUnit.h"

#include <ctime>
#include <mutex>
#include <utility>

#include "GlobalUnit.h"
#include "TextCodec.h"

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

// The entry of encoder `number`, the list grown to reach it; null for a number below 1.
TEncoderStatus* EntryOf(TOperatorStatus& s, int number) {
  if (number < 1) return nullptr;
  while (static_cast<int>(s.Encoders.size()) < number) {
    TEncoderStatus added;
    added.Number = static_cast<int>(s.Encoders.size()) + 1;
    s.Encoders.push_back(added);
  }
  return &s.Encoders[static_cast<std::size_t>(number - 1)];
}

void SetEncoder(int number, const std::string& rawPort, TEncoderState state, const std::string& rawReason) {
  const std::string port = EscapeText(rawPort);
  const std::string reason = EscapeText(rawReason);
  Update([&](TOperatorStatus& s) {
    TEncoderStatus* e = EntryOf(s, number);
    if (e == nullptr || (e->Port == port && e->State == state && e->Reason == reason)) return false;
    e->Port = port;
    e->State = state;
    e->Reason = reason;
    e->Since = std::chrono::system_clock::now();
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

void SetEncoderCount(int count) {
  Update([&](TOperatorStatus& s) {
    const std::size_t before = s.Encoders.size();
    EntryOf(s, count);
    return s.Encoders.size() != before;
  });
}

void SetEncoderOpen(int encoder, const std::string& port) { SetEncoder(encoder, port, TEncoderState::Open, {}); }
void SetEncoderNotOpen(int encoder, const std::string& port, const std::string& reason) {
  SetEncoder(encoder, port, TEncoderState::NotOpen, reason);
}
void SetEncoderClosed(int encoder, const std::string& port) {
  SetEncoder(encoder, port, TEncoderState::Closed, {});
}

void SetEncoderAnswered(int encoder, bool answered) {
  Update([&](TOperatorStatus& s) {
    TEncoderStatus* e = EntryOf(s, encoder);
    const TEncoderState next = answered ? TEncoderState::Open : TEncoderState::NotAnswering;
    // Only an open port can stop or start answering; "since" keeps the first miss.
    if (e == nullptr || (e->State != TEncoderState::Open && e->State != TEncoderState::NotAnswering) ||
        e->State == next)
      return false;
    e->State = next;
    e->Since = std::chrono::system_clock::now();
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

void SetPmsConnections(const std::atomic<std::size_t>& live) {
  Update([&](TOperatorStatus& s) {
    const std::size_t count = live.load();
    if (s.PmsConnections == count) return false;
    s.PmsConnections = count;
    return true;
  });
}

void SetFiasLinkState(TFiasLinkState state, const std::string& rawPeer, const std::string& rawReason) {
  const std::string peer = EscapeText(rawPeer);
  const std::string reason = EscapeText(rawReason);
  Update([&](TOperatorStatus& s) {
    TFiasLinkStatus& link = s.FiasLink;
    if (link.State == state && link.Peer == peer && link.Reason == reason) return false;
    link = {state, peer, reason, std::chrono::system_clock::now()};
    return true;
  });
}

void SetHttpsServerState(const std::string& rawAddress, bool tls, const std::string& certificateExpiry) {
  const std::string address = EscapeText(rawAddress);
  Update([&](TOperatorStatus& s) {
    THttpsStatus next{address, tls, EscapeText(certificateExpiry), address.empty() ? std::string() : s.Https.LastRequest};
    if (s.Https == next) return false;
    s.Https = std::move(next);
    return true;
  });
}

void SetHttpsLastRequest(const std::string& rawRequest) {
  const std::string request = EscapeText(rawRequest);
  Update([&](TOperatorStatus& s) {
    if (s.Https.LastRequest == request) return false;
    s.Https.LastRequest = request;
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
