// Loopback helpers for tests that talk to a program over TCP.
//
// No test hands a server a port it let go of: another test running at the
// same time may take it in between, and the server then fails with "Address
// already in use". Instead:
// - quarvel: DoorlockPortNo=0. It binds a free port and names it on stderr,
//   "quarvel: 接口监听端口：N（...）" (ReportedPort, WaitForReportedPort), and in
//   its control status (listener.port). ServiceProcess given port 0 learns it
//   itself: pass 0 and use Port(). A restart gets a new port.
// - a server of the test's own: ListenLoopback(0, ...), which keeps the socket.
// - a port where nobody listens (a server that is down, maybe up later):
//   ReservedPort holds it bound without listening, so connections are refused
//   and no other program can take it, while servers that set SO_REUSEADDR
//   (ListenLoopback, TcpProxy, FakeFiasPms, encoder-sim --tcp PORT) come up on
//   it, one after the other, for as long as it lives.
// - programs of ours that take a port argument (encoder-sim --tcp 0, pms-send
//   --listen 0 and --fias-listen 0, bench-limit-server --port 0) say which
//   port they got.
// ChildProcess empties its output files before it returns, so a restarted
// program's stderr is never read for the last run's port.
// FreePort is left for callers written before this: its port is racy.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// A port that was free a moment ago (the kernel's choice for port 0). Racy:
// see above.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on 127.0.0.1:port (0: a free one); `bound` is the port it got.
inline int ListenLoopback(int port, int backlog, int& bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, backlog);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

// An open connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// An open connection to 127.0.0.1:port from the loopback address `source`
// (every 127.x address is this machine), or -1.
inline int ConnectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    return fd;
  close(fd);
  return -1;
}

inline bool WaitForListener(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A loopback port held for the object's life: bound but not listening, so a
// connection to it is refused (as to a server that is down). With SO_REUSEADDR
// on both, Linux lets a listener bind it beside this socket; the kernel never
// gives it to a bind to port 0 meanwhile, so nobody else gets it.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port quarvel names when its listener's port option is 0; 0 when `text`
// (what it wrote on stderr) does not name one yet.
inline constexpr const char* kChosenPortText = "接口监听端口：";
inline int ReportedPort(const std::string& text) {
  const size_t at = text.find(kChosenPortText);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + std::strlen(kChosenPortText));
}
// Waits until `read()` (stderr so far) names the port; 0 when it does not within the limit.
template <class Read>
int WaitForReportedPort(Read read, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (const int port = ReportedPort(read()); port != 0) return port;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
