// quarvel --headless run by a test in a program folder of its own, on a
// given encoder, with its control socket ready to use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "ControlClientUnit.h"
#include "Ports.h"
#include "TempDir.h"

class ServiceProcess {
 public:
  // Option.ini: the listener on `port`, encoder 1 on `encoder`, and `extraDoorlock` lines.
  // Port 0 (see Ports.h): quarvel takes a free one, and Port() gives it once started.
  ServiceProcess(const TempDir& dir, int port, const std::string& encoder, const std::string& extraDoorlock = "")
      : dir_(dir), configured_(port), port_(port) {
    WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                         "\r\n[DoorlockOption]\r\nPortName=" + encoder + "\r\n" + extraDoorlock);
  }

  // Starts it and waits until the PMS port and the control socket answer.
  bool Start() {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", dir_.Folder()},
                                              dir_.File("quarvel.out"), dir_.File("quarvel.err"));
    if (configured_ == 0) {
      port_ = WaitForReportedPort([this] { return process_->Err(); }, std::chrono::seconds(10));
      if (port_ == 0) return false;
    }
    if (!WaitForListener(port_, std::chrono::seconds(10))) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      TControlClient probe;
      std::string error;
      if (probe.Connect(SocketPath(), error) == TConnectResult::Connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // SIGTERM; the exit status, or -1.
  int Stop() {
    process_->Signal(SIGTERM);
    const int status = process_->Wait(std::chrono::seconds(20));
    return status;
  }
  ChildProcess& Process() { return *process_; }
  std::string SocketPath() const { return dir_.File("quarvel.sock"); }
  // The listener's port (with port 0: the one it took at the last Start).
  int Port() const { return port_; }

 private:
  const TempDir& dir_;
  int configured_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};
