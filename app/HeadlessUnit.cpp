#include "HeadlessUnit.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <exception>

#include "GlobalUnit.h"
#include "ServerControlUnit.h"

namespace {
void PrintStatusLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

void THeadlessApplication::RunMainForm() {
  // The window's life: the listener starts with it and stops with it.
  TServerControl server(&PrintStatusLine);
  try {
    server.StartServer();
    listened_ = true;
    // Under systemd (Type=notify) `systemctl start` returns only now, when
    // the listener accepts; elsewhere this does nothing.
    sd_notify(0, "READY=1");
  } catch (const std::exception& e) {
    WriteLine(e.what());
    ShowErrorMessage(e.what());
  }
  if (listened_) {
    int signal = 0;
    while (sigwait(&stopSignals_, &signal) != 0) {
    }
  }
  if (listened_) sd_notify(0, "STOPPING=1");
  server.StopServer();
}
