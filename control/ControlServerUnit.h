// The running service's control socket (quarvel.sock in the program folder):
// its status, its activity lines as they happen, and card reads and test
// writes on its encoders, for quarvelctl and for windows attached to it.
//
// One thread serves every control connection; a card read or write runs on a
// thread of its own, one at a time per connection. The PMS threads only hand
// lines over: each watcher has a bounded queue, and a watcher that falls
// behind is told how many lines it missed instead of holding anyone up.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "GlobalUnit.h"

class TControlServer final : public TActivityTap {
 public:
  static constexpr std::size_t kMaxConnections = 32;        // more are refused with a reply that says so
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;  // a longer request line closes its connection
  static constexpr std::size_t kWatcherQueueLines = 1000;   // lines waiting for one watcher
  static constexpr std::size_t kBacklogLines = 500;         // recent lines a view gets when it attaches
  static constexpr std::size_t kMaxLineBytes = 2000;        // a 16 KiB message is served by its start
  // Status changes are sent at most this often: under load the PMS connection
  // count changes on every request.
  static constexpr std::chrono::milliseconds kStatusInterval{200};

  // `programFolder` with its trailing '/': the socket, and what the status says.
  explicit TControlServer(std::string programFolder);
  ~TControlServer() override;
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  // Makes the socket (mode 0660), installs this as the activity tap and
  // serves. False with the reason when there is no socket: another service
  // serves this folder, or the folder refuses it.
  bool Start(std::string& error);
  // Stops serving: the lines still queued are offered once, card requests
  // under way are waited for, the socket file is removed (when it is still the
  // one Start made) and the tap uninstalled.
  // The object may still receive lines afterwards (and keeps them).
  void Stop();
  const std::string& SocketPath() const;

  void Activity(const std::string& text) override;
  void StatusChanged() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
