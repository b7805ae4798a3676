// A client of the running service's control socket: lines out, lines in.
#pragma once

#include <chrono>
#include <string>

enum class TConnectResult {
  Connected,
  NoService,  // no socket there, or nobody listens on it
  Denied,     // the socket or its folder is closed to this user
  Failed,     // anything else (see the error text)
};

class TControlClient {
 public:
  TControlClient() = default;
  ~TControlClient();
  TControlClient(const TControlClient&) = delete;
  TControlClient& operator=(const TControlClient&) = delete;

  // `error` says why not, for the user.
  TConnectResult Connect(const std::string& socketPath, std::string& error);
  bool Connected() const { return fd_ >= 0; }
  // One line; the '\n' is added. False when the service is gone.
  bool SendLine(const std::string& line);
  // The next line without its '\n'. False at the end of the connection, on
  // an error, or when `timeout` passes first (then TimedOut() is true).
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
  bool TimedOut() const { return timedOut_; }
  void Close();

 private:
  int fd_ = -1;
  std::string buffer_;
  bool timedOut_ = false;
};
