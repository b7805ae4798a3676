#include "HeadlessUnit.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "GlobalUnit.h"
#include "ServerControlUnit.h"

namespace {

// systemd's notification (Type=notify): one datagram to $NOTIFY_SOCKET, as
// sd_notify sends it. Written out because libsystemd and the compression and
// crypto libraries it loads were a tenth of the idle service's memory.
void Notify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)!sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

void PrintStatusLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

void THeadlessApplication::RunMainForm() {
  // The window's life: the listener starts with it and stops with it. Its
  // start line is printed only once the port listens: a script that waits
  // for it must not take a port in use for a running service.
  bool listening = false;
  std::vector<std::string> held;
  TServerControl server([&](const std::string& line) {
    if (listening)
      PrintStatusLine(line);
    else
      held.push_back(line);
  });
  try {
    server.StartServer();
    listened_ = true;
    listening = true;
    for (const std::string& line : held) PrintStatusLine(line);
    // Under systemd (Type=notify) `systemctl start` returns only now, when
    // the listener accepts; elsewhere this does nothing.
    Notify("READY=1");
  } catch (const std::exception& e) {
    WriteLine(e.what());
    ShowErrorMessage(e.what());
  }
  if (!listened_) return;  // nothing started, so no stop line either
  int signal = 0;
  while (sigwait(&stopSignals_, &signal) != 0) {
  }
  Notify("STOPPING=1");
  server.StopServer();
}
