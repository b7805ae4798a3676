// POSIX backend: termios, flock, FIONREAD, tcflush.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "BrenloInternal.h"

namespace brenlo {
namespace {

// An open descriptor with its locks, undone in reverse order unless released.
class OpenedPort {
 public:
  explicit OpenedPort(int fd) : fd_(fd) {}
  ~OpenedPort() {
    if (fd_ < 0) return;
    const int reason = errno;  // the failure's, which the caller reads after -1
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    if (locked_) flock(fd_, LOCK_UN);
    close(fd_);
    errno = reason;
  }
  OpenedPort(const OpenedPort&) = delete;
  OpenedPort& operator=(const OpenedPort&) = delete;

  int Fd() const { return fd_; }
  // flock holds against every process, root included, as long as each opens
  // through brenlo; TIOCEXCL also keeps out other programs, except root's.
  bool Lock() {
    locked_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (!locked_) return false;
    exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
    return exclusive_;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  bool locked_ = false;
  bool exclusive_ = false;
};

// 4800 8N1. Hardware flow control and the modem lines stay as found; the rest
// is raw. A new terminal starts in canonical mode with echo and XON/XOFF,
// which would hold answers for a newline, echo them back to the encoder and
// swallow the bytes 0x11 and 0x13 of a card block.
void SetLine(termios& line) {
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                         IXOFF | IXANY | INPCK);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  line.c_cflag |= CS8 | CREAD;
  // Reads never wait: the exchange counts what is there before reading it.
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  cfsetispeed(&line, B4800);
  cfsetospeed(&line, B4800);
}

// tcsetattr succeeds when any one change took; read back what matters.
bool LineIsSet(int fd) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return false;
  return cfgetospeed(&line) == B4800 && cfgetispeed(&line) == B4800 &&
         (line.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
}

}  // namespace

int32_t PortOpen(const char* portName) {
  char path[PATH_MAX];
  if (!DevicePath(portName, path, sizeof path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Non-blocking only while opening: without CLOCAL a serial open would wait
  // for a carrier that a three-wire encoder never raises.
  OpenedPort port(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (port.Fd() < 0) return -1;
  if (!port.Lock()) return -1;
  termios line{};
  if (tcgetattr(port.Fd(), &line) != 0) return -1;
  SetLine(line);
  if (tcsetattr(port.Fd(), TCSANOW, &line) != 0) return -1;
  if (!LineIsSet(port.Fd())) {
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(port.Fd(), F_GETFL);
  if (flags < 0 || fcntl(port.Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return port.Release();
}

int32_t PortClose(int32_t handle) {
  ioctl(handle, TIOCNXCL);
  flock(handle, LOCK_UN);
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  return close(handle) == 0 ? 1 : 0;
}

bool PortIsDevice(int32_t handle) {
  // A terminal that has hung up (the device vanished) fails isatty but is
  // still ours to close, so ask only for a character device.
  struct stat info {};
  return handle >= 0 && fstat(handle, &info) == 0 && S_ISCHR(info.st_mode);
}

bool PortWrite(int32_t handle, const uint8_t* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline) {
  // Non-blocking for this write only: a blocking write waits for as long as
  // flow control holds the line, and the caller's handle stays blocking.
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  const bool wasBlocking = (flags & O_NONBLOCK) == 0;
  if (wasBlocking && fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  std::size_t sent = 0;
  int error = 0;
  while (sent < size) {
    const ssize_t n = write(handle, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = ETIMEDOUT;
      break;
    }
    pollfd room{handle, POLLOUT, 0};
    const int ready = poll(&room, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      error = errno;
      break;
    }
    if (ready > 0 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      error = EIO;  // the device hung up
      break;
    }
  }
  if (wasBlocking) fcntl(handle, F_SETFL, flags);
  // The device's own error only while nothing of the frame went out.
  errno = error != 0 && error != ETIMEDOUT && sent > 0 ? kLostAfterSending : error;
  return sent == size;
}

bool PortOutputPending(int32_t handle) {
  int pending = 0;
  return ioctl(handle, TIOCOUTQ, &pending) == 0 && pending > 0;
}

void PortPurgeOutput(int32_t handle) { tcflush(handle, TCOFLUSH); }

void PortSleep(std::chrono::milliseconds length) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto total = std::chrono::nanoseconds(length).count() + deadline.tv_nsec;
  deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void PortReadsReturnAtOnce(int32_t handle) {
  termios line{};
  if (tcgetattr(handle, &line) != 0) return;
  if (line.c_cc[VMIN] == 0 && line.c_cc[VTIME] == 0) return;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  tcsetattr(handle, TCSANOW, &line);
}

bool PortInputCount(int32_t handle, std::size_t& count) {
  int waiting = 0;
  if (ioctl(handle, FIONREAD, &waiting) != 0 || waiting < 0) return false;
  count = static_cast<std::size_t>(waiting);
  return true;
}

bool PortRead(int32_t handle, uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(handle, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // with reads that never wait, 0 means the bytes went away
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void PortPurgeInput(int32_t handle) { tcflush(handle, TCIFLUSH); }

// Serves serial ports and device-server sockets alike: both poll and read.
Drained PortDrainUntilQuiet(int32_t handle, std::chrono::steady_clock::time_point& quietUntil,
                            std::chrono::milliseconds gap, std::chrono::steady_clock::time_point deadline,
                            std::size_t budget) {
  using Clock = std::chrono::steady_clock;
  uint8_t junk[256];
  std::size_t discarded = 0;
  while (true) {
    const auto now = Clock::now();
    const auto until = std::min(quietUntil, deadline);
    const auto wait = until > now ? std::chrono::ceil<std::chrono::milliseconds>(until - now).count() : 0;
    pollfd p{handle, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Drained::Lost;
    }
    if (ready == 0) {
      const auto after = Clock::now();
      if (after >= quietUntil) return Drained::Quiet;
      if (after >= deadline) return Drained::Endless;
      continue;
    }
    if ((p.revents & POLLIN) == 0) {
      errno = (p.revents & POLLNVAL) != 0 ? EBADF : EIO;  // hung up or failed
      return Drained::Lost;
    }
    const ssize_t n = read(handle, junk, sizeof junk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Drained::Lost;
    if (n == 0) {
      // Readable with nothing to read: the peer closed, or the terminal hung up.
      struct stat info {};
      errno = fstat(handle, &info) == 0 && S_ISSOCK(info.st_mode) ? ECONNRESET : EIO;
      return Drained::Lost;
    }
    discarded += static_cast<std::size_t>(n);
    const auto after = Clock::now();
    quietUntil = std::max(quietUntil, after + gap);
    if (discarded > budget || after >= deadline) return Drained::Endless;
  }
}

}  // namespace brenlo
