// The PMS side of a test: a connection to the listener over loopback, and one
// request on a connection of its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Ports.h"

// A connection to the listener, closed on destruction.
class PmsConnection {
 public:
  explicit PmsConnection(int port) : fd_(ConnectLoopback(port)) {}
  // From another loopback address, as a second workstation would connect.
  PmsConnection(const char* source, int port) : fd_(ConnectFrom(source, port)) {}
  ~PmsConnection() { Close(); }
  PmsConnection(const PmsConnection&) = delete;
  PmsConnection& operator=(const PmsConnection&) = delete;
  PmsConnection(PmsConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
  }
  PmsConnection& operator=(PmsConnection&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      pending_ = std::move(other.pending_);
      other.fd_ = -1;
    }
    return *this;
  }

  bool Connected() const { return fd_ >= 0; }

  // Every byte, or false when the peer has gone.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // The bytes up to a NUL (the response), or none when the connection ends
  // or the time runs out first. `closed` tells whether the listener closed it.
  std::optional<std::string> Receive(std::chrono::milliseconds limit, bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (closed != nullptr) *closed = false;
    while (fd_ >= 0) {
      const size_t nul = pending_.find('\0');
      if (nul != std::string::npos) {
        std::string message = pending_.substr(0, nul);
        pending_.erase(0, nul + 1);
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return std::nullopt;
      }
      pending_.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // True when the listener closes the connection within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit) {
    bool closed = false;
    while (Receive(limit, &closed)) {
    }
    return closed;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    if (fd_ < 0) return;
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string pending_;
};

// One request on its own connection, as the PMS sends it; the response or none.
inline std::optional<std::string> Exchange(int port, const std::string& request,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  PmsConnection pms(port);
  if (!pms.Send(request + std::string(1, '\0'))) return std::nullopt;
  return pms.Receive(limit);
}
