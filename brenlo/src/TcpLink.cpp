// Encoders behind a serial device server: "tcp://host:port" is a raw TCP
// connection to a box that carries the encoder's serial line (the line speed
// is set on the box). The exchange is the serial one: the quiet line, the
// frame, the wait, the exact count, the purge. A connection the server dropped is made again
// at the next exchange, onto the same descriptor number, so the caller's
// handle stays valid.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "BrenloInternal.h"

namespace brenlo {
namespace {

constexpr char kScheme[] = "tcp://";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
// Long enough for a device server across a busy network, short enough that a
// request for an encoder whose server is off fails within a few seconds.
constexpr std::chrono::milliseconds kConnectTimeout{3000};

struct Link {
  std::string host;
  std::string port;
  bool lost = false;  // the server closed or reset it: connect again before the next exchange
};

// The one state the library keeps: where each open device-server handle leads.
std::mutex LinksMutex;
std::map<int32_t, Link>& Links() {
  static std::map<int32_t, Link> links;
  return links;
}

// "host:port" or "[v6]:port"; false when it does not read so.
bool SplitAddress(const char* address, std::string& host, std::string& port) {
  const std::string text(address);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  return !host.empty() && *end == '\0' && number >= 1 && number <= 65535;
}

// A connected, blocking socket within the time-out, or -1 with errno set.
int Connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = ENXIO;  // no such server
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int err = ECONNREFUSED;
  int fd = -1;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int result = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    while (result == EINPROGRESS || result == EINTR) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        result = errno;
      } else if (ready > 0) {
        socklen_t length = sizeof result;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
      }
    }
    if (result != 0) {
      err = result;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a frame goes out at once, not with the next
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return fd;
}

// Whether the server has closed or reset the connection (checked without waiting).
bool PeerGone(int32_t handle) {
  pollfd p{handle, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Connects again onto the same descriptor number; false when the server is still away.
bool Reconnect(int32_t handle, const Link& link, std::chrono::milliseconds timeout) {
  const int fd = Connect(link.host, link.port, timeout);
  if (fd < 0) return false;
  const bool moved = dup3(fd, handle, O_CLOEXEC) == handle;
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

void MarkLost(int32_t handle) {
  std::lock_guard lock(LinksMutex);
  if (auto it = Links().find(handle); it != Links().end()) it->second.lost = true;
}

bool SendAll(int32_t handle, const uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(handle, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd room{handle, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

enum class Purged { Empty, Closed, Flooded };

// Discards whatever has arrived, at most `budget` bytes; never waits.
Purged Purge(int32_t handle, std::size_t budget) {
  uint8_t junk[512];
  std::size_t discarded = 0;
  while (true) {
    const ssize_t n = recv(handle, junk, sizeof junk, MSG_DONTWAIT);
    if (n > 0) {
      discarded += static_cast<std::size_t>(n);
      if (discarded > budget) return Purged::Flooded;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? Purged::Closed : Purged::Empty;
  }
}

bool ReadExactly(int32_t handle, uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(handle, data + got, size - got, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool IsTcpName(const char* portName) { return std::strncmp(portName, kScheme, kSchemeLength) == 0; }

int32_t TcpOpen(const char* portName) {
  Link link;
  if (!SplitAddress(portName + kSchemeLength, link.host, link.port)) {
    errno = EINVAL;
    return -1;
  }
  {
    // One connection per server port, as one handle per serial port.
    std::lock_guard lock(LinksMutex);
    for (const auto& [handle, open] : Links())
      if (open.host == link.host && open.port == link.port) {
        errno = EBUSY;
        return -1;
      }
  }
  const int fd = Connect(link.host, link.port, kConnectTimeout);
  if (fd < 0) return -1;
  std::lock_guard lock(LinksMutex);
  Links()[fd] = std::move(link);
  return fd;
}

bool TcpIsLink(int32_t handle) {
  std::lock_guard lock(LinksMutex);
  return Links().count(handle) != 0;
}

int32_t TcpClose(int32_t handle) {
  {
    std::lock_guard lock(LinksMutex);
    if (Links().erase(handle) == 0) return 0;
  }
  return close(handle) == 0 ? 1 : 0;
}

bool TcpExchange(int32_t handle, const Frame& request, uint8_t* answer, std::size_t answerSize,
                 std::chrono::milliseconds wait, std::chrono::steady_clock::time_point& quietUntil,
                 std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  Link link;
  {
    std::lock_guard lock(LinksMutex);
    const auto it = Links().find(handle);
    if (it == Links().end()) {
      errno = EBADF;
      return false;
    }
    link = it->second;
  }
  const auto lastFrameAt = deadline - wait;
  if (link.lost || PeerGone(handle)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastFrameAt - Clock::now());
    if (left.count() <= 0 || !Reconnect(handle, link, std::min(kConnectTimeout, left))) {
      const int error = left.count() <= 0 ? ETIMEDOUT : errno;
      MarkLost(handle);
      errno = error;
      return false;
    }
    std::lock_guard lock(LinksMutex);
    if (auto it = Links().find(handle); it != Links().end()) it->second.lost = false;
  }
  // A late answer to the last frame is drained, as on a serial line: a device
  // server passes on what the encoder sends whichever connection it serves.
  switch (PortDrainUntilQuiet(handle, quietUntil, kByteGap, lastFrameAt, kDrainBudget)) {
    case Drained::Quiet: break;
    case Drained::Endless:
      MarkLost(handle);
      errno = EOVERFLOW;
      return false;
    case Drained::Lost: {
      const int error = errno;
      MarkLost(handle);
      errno = error;
      return false;
    }
  }
  const auto frameAt = Clock::now();
  const auto lookAt = frameAt + wait;
  if (!SendAll(handle, request.data(), request.size(), lookAt)) {
    const int error = errno != 0 ? errno : ETIMEDOUT;
    MarkLost(handle);
    errno = error;
    return false;
  }
  const auto left = lookAt - Clock::now();
  if (left > left.zero()) PortSleep(std::chrono::ceil<std::chrono::milliseconds>(left));
  int waiting = 0;
  bool received = false;
  if (ioctl(handle, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) == answerSize)
    received = ReadExactly(handle, answer, answerSize);
  quietUntil = NextQuietUntil(frameAt, Clock::now(), waiting > 0 ? static_cast<std::size_t>(waiting) : 0, answerSize);
  int error = 0;
  switch (Purge(handle, kDrainBudget)) {
    case Purged::Empty: break;
    case Purged::Closed:
      MarkLost(handle);
      error = ECONNRESET;
      break;
    case Purged::Flooded:
      MarkLost(handle);
      error = EOVERFLOW;
      break;
  }
  // An answer that came before the server closed still counts.
  if (error == 0 && !received) error = MissingAnswerError(waiting > 0 ? static_cast<std::size_t>(waiting) : 0);
  errno = received ? 0 : error;
  return received;
}

}  // namespace brenlo
