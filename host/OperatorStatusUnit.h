// What the window's status bar shows: the encoder's port and state, the
// listener's port and open PMS connections, the cards issued today. The core
// sets it as things happen (never by asking the encoder); each change that
// alters something tells the installed notifier (StatusChanged).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

enum class TEncoderState {
  Unknown,       // OpenPort not called yet
  Open,          // the port is open and the encoder answered its last exchange
  NotOpen,       // the port could not be opened: EncoderReason says why
  NotAnswering,  // open, but no answer to a card write since EncoderSince
  Closed,        // ClosePort closed it
};

struct TOperatorStatus {
  std::string EncoderPort;
  TEncoderState Encoder = TEncoderState::Unknown;
  std::string EncoderReason;
  std::chrono::system_clock::time_point EncoderSince;
  int ListenerPort = 0;  // 0: not listening
  std::size_t PmsConnections = 0;
  int CardsToday = 0;  // cards issued to the PMS since local midnight, in this run
};

// A consistent copy, with the card count of today (0 after midnight).
TOperatorStatus OperatorStatus();

void SetEncoderOpen(const std::string& port);
void SetEncoderNotOpen(const std::string& port, const std::string& reason);
void SetEncoderClosed(const std::string& port);
// After each card write: whether an answer came. A missing answer while open
// starts "not answering" (the time of the first one is kept); an answer ends it.
void SetEncoderAnswered(bool answered);
// 0 when the listener stopped.
void SetListenerPort(int port);
// Shows the listener's count of open connections as it is when the status is
// updated: a count taken before (two connections ending together) could be
// stored after a newer one and stay wrong.
void SetPmsConnections(const std::atomic<std::size_t>& live);
void CountCardIssued();
// Back to the start state (tests).
void ResetOperatorStatus();
