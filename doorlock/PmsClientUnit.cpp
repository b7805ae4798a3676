#include "PmsClientUnit.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Connects one address within the deadline; the socket or -1 with errno set.
int ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  int err = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) continue;  // the deadline check above ends it
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
  }
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

TPmsClient::TPmsClient(std::string host, int port, std::chrono::milliseconds connectTimeout)
    : host_(std::move(host)), port_(port), timeout_(connectTimeout) {}

TPmsClient::~TPmsClient() { Close(); }

void TPmsClient::Connect() {
  Close();
  const std::string where = host_ + ":" + std::to_string(port_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("Cannot resolve " + host_ + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    fd_ = ConnectOne(ai, deadline);
    if (fd_ >= 0) return;
    err = errno;
  }
  Fail("Cannot connect to " + where, err);
}

void TPmsClient::Send(std::string_view bytes) {
  if (fd_ < 0) throw std::runtime_error("Not connected");
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot send to " + host_ + ":" + std::to_string(port_), errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TPmsClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
