// The window's link to a running service on its control socket: the
// service's activity goes into the window's list, its status into the status
// bar, and the test dialog's card read and write go to the service. A thread
// of its own reads the service; when the service stops, it says so and
// connects again once the service is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "OperatorStatusUnit.h"

class TActivityFeed;

// The typed values of the test dialog's write.
struct TTestCard {
  std::string Building, Floor, Room, CheckIn, CheckOut;
  bool IsCopy = false;
};

class TServiceLink {
 public:
  static constexpr std::chrono::milliseconds kRetry{1000};
  // Long enough for a card exchange behind the PMS requests before it.
  static constexpr std::chrono::seconds kCardWait{60};

  TServiceLink(std::string socketPath, TActivityFeed& feed);
  ~TServiceLink();
  TServiceLink(const TServiceLink&) = delete;
  TServiceLink& operator=(const TServiceLink&) = delete;
  // The link of the running window, if it shows a service.
  static TServiceLink* Installed();

  const std::string& SocketPath() const { return socketPath_; }
  bool Connected() const { return connected_.load(); }
  // The service's status as last sent.
  TOperatorStatus Status() const;

  // The card requests, each on a connection of its own. False when the
  // service could not be asked (`error` says why); otherwise `done` is the
  // service's answer and `cardNo` the card's number.
  bool ReadCard(int encoder, bool& done, int64_t& cardNo, std::string& error);
  bool WriteCard(int encoder, const TTestCard& card, bool& done, int64_t& cardNo, std::string& error);

 private:
  void Run(std::stop_token stop);
  bool Ask(const std::string& request, bool& done, int64_t& cardNo, std::string& error);

  const std::string socketPath_;
  TActivityFeed& feed_;
  std::atomic<bool> connected_{false};
  mutable std::mutex statusMutex_;
  TOperatorStatus status_;
  std::jthread reader_;
};
