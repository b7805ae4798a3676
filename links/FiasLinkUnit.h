// The lock system's end of the PMS key link: a client that connects to the
// PMS side's interface, keeps the connection, starts the link when asked (LS:
// LD, one LR per record type, LA), checks a quiet link now and then, and
// connects again after any loss with a growing pause. An LE from the PMS side
// ends the link in order: the connection stays, key records wait for its next
// LS. Key records are handled each on its own thread, so that requests for
// different encoders run at once; a request for an encoder on which a key is
// being made (by any front end) is answered BY at once, never queued: a queued
// key would be written on whatever card lies on the encoder.
//
// Threads: the link's own (reads, link records, timers) and one per key
// request; Stop ends and joins them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "FiasOptionsUnit.h"
#include "EncoderClaimUnit.h"
#include "FiasRecordUnit.h"
#include "OperatorStatusUnit.h"

class TFiasLink {
 public:
  // Our version in LD's V#.
  static constexpr const char* kVersion = "1.0";
  // More key requests at once than this are answered BY.
  static constexpr std::size_t kMaxRequests = 32;

  TFiasLink(TFiasOptions options, TRoomMap rooms);
  ~TFiasLink();
  TFiasLink(const TFiasLink&) = delete;
  TFiasLink& operator=(const TFiasLink&) = delete;

  void Start();
  // Ends the connection and every request thread; waits for them. A request
  // in an encoder exchange finishes it first (about a second).
  void Stop();

 private:
  enum class TPhase { AwaitingStart, Starting, Alive, Ended };
  struct TRequestThread {
    std::jthread thread;
    bool done = false;
  };

  void Run(std::stop_token stop);
  // One connection's life; returns the reason it ended ("" when stopped).
  // `connected` and `alive` tell how far it came.
  std::string Serve(std::stop_token stop, bool& connected, bool& alive);
  // False (with the reason) when the connection is gone.
  bool Send(const TFiasRecord& record, std::string& reason);
  bool SendOn(std::uint64_t connection, const TFiasRecord& record);
  bool SendLinkDescription(std::string& reason);
  void Dispatch(const TFiasRecord& record, std::stop_token stop);
  void HandleRequest(const TFiasRecord& record, TEncoderClaim claim, std::uint64_t connection);
  void ReapRequests(bool all);
  // The status's word and reason, and the operator's notice `text` (logged).
  void SetState(TFiasLinkState state, const std::string& text, const std::string& reason = {});
  void CloseConnection();

  TFiasOptions options_;
  TRoomMap rooms_;
  std::jthread thread_;

  // The connection: its socket and a number that tells one connection from the
  // next, so that a late answer is never written to a newer connection.
  std::mutex sendMutex_;
  int fd_ = -1;
  std::uint64_t connection_ = 0;
  std::chrono::steady_clock::time_point lastSent_;

  std::mutex requestsMutex_;
  std::list<TRequestThread> requests_;

  std::string peer_;  // host:port
};

// Start-up: the link that [FiasLink] in Option.ini asks for, started; null when
// Host is empty. Logs the settings' problems and the room map's.
std::unique_ptr<TFiasLink> StartFiasLink(const std::string& programFolder);
