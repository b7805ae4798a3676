// The browser console's service: logins and sessions of the console's users,
// and the JSON answers and the event stream its pages ask for. It knows no
// HTTP library: the server hands it a request and sends what it answers, so
// that it is tested without a server.
//
// Sessions: a random cookie (HttpOnly, Secure, SameSite=Strict) ended by
// logout, by idle time, or when the user is removed or their password
// changed; every state-changing request carries the session's token in the
// X-Console-Token header. Failed logins are slowed down per source (the
// client's address), never per name: a guesser elsewhere cannot keep a user
// out. Each user holds a bounded number of sessions and event streams, so one
// user cannot push another's out.
//
// Activity: the service's lines as the control socket serves them, the same
// backlog of recent lines, a bounded queue per watching console and the count
// of lines it missed, so that a console that does not read never holds up the
// PMS threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GlobalUnit.h"

struct TConsoleRequest {
  std::string Method;                          // "GET", "POST"
  std::string Path;                            // below /console/api/: "status", "keys", ...
  std::map<std::string, std::string> Params;   // the query's and a form's fields
  std::string Body;                            // a JSON request's body
  std::string Cookie, Token, Origin, Host;     // those headers (Token: X-Console-Token)
  std::string ForwardedHost;                   // X-Forwarded-Host, from a reverse proxy in front
  std::string Peer;                            // the client's address
};

struct TConsoleResponse {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Sent only after this (a failed login's slow-down), by the server, not a worker.
  std::chrono::milliseconds Hold{0};
};

// One console's event stream (text/event-stream).
class TConsoleWatch {
 public:
  virtual ~TConsoleWatch() = default;
  // The next part of the stream, waiting at most `wait` (a keep-alive comment
  // when nothing came). False when the stream ends: the session ended or the
  // service stops.
  virtual bool Next(std::string& chunk, std::chrono::milliseconds wait) = 0;
};

struct TConsoleLimits {
  std::chrono::seconds Idle{30 * 60};          // a session unused this long ends
  std::chrono::seconds Lifetime{12 * 3600};    // and any session after this
  std::size_t MaxSessions = 1000;
  std::size_t MaxSessionsPerUser = 20;         // past it the user's own least recently used one ends
  std::size_t MaxWatchers = 100;               // event streams open at once
  std::size_t MaxWatchersPerUser = 6;
  std::size_t MaxWatchersPerSession = 3;
  std::chrono::milliseconds FailDelay{1000};   // a failed login's answer waits this long
  unsigned FreeFailures = 3;                   // failed logins of a source before it must wait
  std::chrono::seconds MaxBackoff{60};         // the longest wait after failed logins
};

class TConsoleService final : public TActivityTap {
 public:
  static constexpr std::size_t kWatcherQueueLines = 1000;
  static constexpr std::size_t kBacklogLines = 500;
  static constexpr std::size_t kMaxLineBytes = 2000;
  static constexpr std::size_t kMaxPageSize = 200;
  static constexpr std::size_t kMaxCsvRows = 50000;
  static constexpr std::chrono::milliseconds kStatusInterval{200};
  static constexpr const char* kCookieName = "quarvel_console";

  // `programFolder` with its trailing '/' (the users file is read from it).
  explicit TConsoleService(std::string programFolder, TConsoleLimits limits = {});
  ~TConsoleService() override;
  TConsoleService(const TConsoleService&) = delete;
  TConsoleService& operator=(const TConsoleService&) = delete;

  // Takes the activity lines (before any other tap, which still gets them all).
  void Start();
  // Gives the tap back and ends every event stream.
  void Stop();

  TConsoleResponse Handle(const TConsoleRequest& request);
  // The "events" stream; null with the refusal in `response` (401 without a session, 429 past
  // the streams a session or a user may have open). It ends with its session or its user's password.
  std::shared_ptr<TConsoleWatch> OpenWatch(const TConsoleRequest& request, TConsoleResponse& response);

  void Activity(const std::string& text) override;
  void StatusChanged() override;

  struct Impl;  // public for the event streams' own class in the source

 private:
  std::shared_ptr<Impl> impl_;
};
