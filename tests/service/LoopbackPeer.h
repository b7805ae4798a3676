// A PMS stand-in on loopback for the listener tests: a plain blocking socket
// with deadlines on every wait, so a fault shows as a failed check, not a hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class LoopbackPeer {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kWait{3000};

  explicit LoopbackPeer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;  // each Send leaves as its own segment
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackPeer() { Close(); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next response without its NUL; nothing when the connection ends or
  // the time runs out first.
  std::optional<std::string> Response(Millis limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const size_t nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        std::string response = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return response;
      }
      if (!ReadMore(deadline)) return std::nullopt;
    }
  }

  // True when the listener closed the connection (end of stream or reset)
  // within the limit; bytes still arriving before that are kept.
  bool Closed(Millis limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadMore(deadline)) {
    }
    return ended_;
  }

  const std::string& Unread() const { return buffer_; }

 private:
  // False once the stream has ended or the deadline has passed.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[8192];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
};
