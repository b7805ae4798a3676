// The running service's control socket (quarvel.sock in the program folder):
// its status, its activity lines as they happen, and card reads and test
// writes on its encoders, for quarvelctl and for windows attached to it.
//
// One thread serves every control connection. Card reads and writes from all
// connections run one at a time on one card thread, each with the operator's
// claim on its encoder: PMS requests waiting for the same encoder go first,
// and a test write counts as a key being made there. The PMS threads only hand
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
  static constexpr std::size_t kMaxConnections = 64;        // more are refused with a reply that says so
  // One user's share, so that another user (the operator) can still connect.
  static constexpr std::size_t kMaxConnectionsPerUser = 32;
  // A connection that neither watches nor waits for a card is closed when it
  // asks nothing for this long (with a reply that says so).
  static constexpr std::chrono::seconds kIdleTimeout{30};
  // How long Stop waits for the card request under way, as the PMS listener waits for its workers.
  static constexpr std::chrono::seconds kStopLimit{5};
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;  // a longer request line closes its connection
  static constexpr std::size_t kWatcherQueueLines = 1000;   // lines waiting for one watcher
  static constexpr std::size_t kBacklogLines = 500;         // recent lines a view gets when it attaches
  static constexpr std::size_t kMaxLineBytes = 2000;        // a 16 KiB message is served by its start
  // Status changes are sent at most this often: under load the PMS connection
  // count changes on every request.
  static constexpr std::chrono::milliseconds kStatusInterval{200};

  // `programFolder` with its trailing '/': the socket, and what the status says.
  explicit TControlServer(std::string programFolder,
                          std::chrono::milliseconds idleTimeout = std::chrono::milliseconds(kIdleTimeout));
  ~TControlServer() override;
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  // Makes the socket (mode 0660), installs this as the activity tap and
  // serves. False with the reason when there is no socket: another service
  // serves this folder, or the folder refuses it.
  bool Start(std::string& error);
  // The service's options, encoders and store are made: until then the
  // status names none of them and every other command is answered that the
  // service is starting (the socket is up before them, so that a view sees
  // their start-up lines).
  void ModulesReady();
  // Stops serving: card requests still waiting are answered that the service
  // stops, the one under way is waited for up to kStopLimit (past it the
  // process ends with the PMS stop's status: it uses the door lock that goes
  // next), the lines still queued are offered once, the socket file is removed
  // (when it is still the one Start made) and the tap uninstalled. The object
  // may still receive lines afterwards (and keeps them).
  void Stop();
  const std::string& SocketPath() const;

  void Activity(const std::string& text) override;
  void StatusChanged() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
