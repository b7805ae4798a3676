// What the window's status bar shows: each encoder's port and state, the
// listener's port and open PMS connections, the cards issued today. The core
// sets it as things happen (never by asking the encoder); each change that
// alters something tells the installed notifier (StatusChanged).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

enum class TEncoderState {
  Unknown,       // OpenPort not called yet
  Open,          // the port is open and the encoder answered its last exchange
  NotOpen,       // the port could not be opened: EncoderReason says why
  NotAnswering,  // open, but no answer to a card write since EncoderSince
  Closed,        // ClosePort closed it
};

struct TEncoderStatus {
  int Number = 1;
  std::string Port;
  TEncoderState State = TEncoderState::Unknown;
  std::string Reason;  // NotOpen: why
  std::chrono::system_clock::time_point Since;  // when State began
};

// The PMS key link's state, as a word: connecting (the TCP connection is being
// made), starting (connected; the link start is under way), alive (key records
// flow), down (lost; connecting again after a pause), ended (the PMS side ended
// the link with LE; waiting for its next link start). A link stopped with the
// service is down with the reason "stopped".
enum class TFiasLinkState { None, Connecting, Starting, Alive, Down, Ended };

struct TFiasLinkStatus {
  TFiasLinkState State = TFiasLinkState::None;  // None: no link configured
  std::string Peer;    // host:port of the PMS side
  std::string Reason;  // Down: why it was lost; empty otherwise
  std::chrono::system_clock::time_point Since;  // when State began
};

// The HTTPS server's state; Address empty when no server is configured.
struct THttpsStatus {
  std::string Address;            // "host:port" as bound; empty: not listening
  bool Tls = false;               // false: plain HTTP on loopback, behind a proxy
  std::string CertificateExpiry;  // "YYYY-MM-DD HH:MM:SS" local time; empty without TLS
  std::string LastRequest;        // "time method path status peer" of the last request
  bool operator==(const THttpsStatus&) const = default;
};

struct TOperatorStatus {
  // By number: Encoders[0] is encoder 1, Encoders[n - 1] encoder n. Never empty.
  std::vector<TEncoderStatus> Encoders{TEncoderStatus{}};
  int ListenerPort = 0;  // 0: not listening
  std::size_t PmsConnections = 0;
  int CardsToday = 0;  // cards issued to the PMS since local midnight, in this run
  TFiasLinkStatus FiasLink;
  THttpsStatus Https;
};

// Every text a setter takes is stored escaped (EscapeText): a path a stranger
// asked for, a peer's reason or a port name reaches quarvelctl, the window and
// the console as one line that moves no cursor.

// A consistent copy, with the card count of today (0 after midnight).
TOperatorStatus OperatorStatus();

// The encoders there are (1..count), listed Unknown until each reports; start-up.
void SetEncoderCount(int count);
// `encoder` is the encoder's number, from 1; a number beyond the list extends it.
void SetEncoderOpen(int encoder, const std::string& port);
void SetEncoderNotOpen(int encoder, const std::string& port, const std::string& reason);
void SetEncoderClosed(int encoder, const std::string& port);
// After each card write: whether an answer came. A missing answer while open
// starts "not answering" (the time of the first one is kept); an answer ends it.
void SetEncoderAnswered(int encoder, bool answered);
// 0 when the listener stopped.
void SetListenerPort(int port);
// Shows the listener's count of open connections as it is when the status is
// updated: a count taken before (two connections ending together) could be
// stored after a newer one and stay wrong.
void SetPmsConnections(const std::atomic<std::size_t>& live);
void CountCardIssued();
// A state like the current one (same word, peer and reason) keeps its Since.
void SetFiasLinkState(TFiasLinkState state, const std::string& peer, const std::string& reason = {});
// The server's address and certificate (start, stop: all empty), then each request as served.
void SetHttpsServerState(const std::string& address, bool tls, const std::string& certificateExpiry);
void SetHttpsLastRequest(const std::string& request);
// Back to the start state (tests).
void ResetOperatorStatus();
