// Starting and stopping the PMS listener of the current interface mode: what
// the main window does on creation and destruction, shared with the headless
// service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TcpServerUnit.h"

// Listening port option and status line of an interface mode (1 to 4).
int ListenerPortOf(int mode);
std::string ListenerStatusLine(int mode);
extern const char* const kListenerStoppedLine;

// With the mode's port option set to 0 the system chooses a free port: this
// line names it on stderr, beside the control status.
std::string ChosenPortLine(int port);

// The status line that says how many PMS connections are served at once.
std::string ConnectionCapLine(std::int32_t maxConnections, std::size_t openFileLimit);
std::string ConnectionCapLineInEnglish(std::int32_t maxConnections, std::size_t openFileLimit);

// The handler of a mode (1 to 4) for one message; null for any other mode.
std::unique_ptr<TMessageHandler> CreateMessageHandler(int mode);

class TServerControl {
 public:
  // `addStatusLine` receives the listener's status lines (the window's InfoMemo).
  explicit TServerControl(std::function<void(const std::string&)> addStatusLine);
  ~TServerControl();

  // Adds the mode's status line, then activates the listener with the
  // connection cap in force (MaxConnections within the open-file limit) and
  // adds the line that states it. A bind failure leaves the listener inactive
  // and raises std::runtime_error with its reason.
  void StartServer();
  // Deactivates the listener (closing every connection, each one inside a
  // request once it has answered), reports "Terminate
  // Thread Timeout" when workers outlived the limit, and adds the stopped line.
  // When workers still run kFurtherStopWait after that report, logs it and
  // ends the process with kStopTimeoutExitStatus.
  void StopServer();
  // Long enough for a call that is only slow (an 800 ms encoder exchange, a
  // notification's connect time-out) to end; far inside systemd's 90 s stop limit.
  static constexpr std::chrono::milliseconds kFurtherStopWait{5000};
  static constexpr int kStopTimeoutExitStatus = 3;

  TTcpServer* TCPServer() const { return server_.get(); }

 private:
  // To the window (or stdout) and to the service's views on the control socket.
  void AddStatusLine(const std::string& line);
  std::function<void(const std::string&)> addStatusLine_;
  std::unique_ptr<TTcpServer> server_;
};
