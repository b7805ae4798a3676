// Starting and stopping the PMS listener of the current interface mode: what
// the main window does on creation and destruction, shared with the headless
// service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "TcpServerUnit.h"

// Listening port option and status line of an interface mode (1 to 4).
int ListenerPortOf(int mode);
std::string ListenerStatusLine(int mode);
extern const char* const kListenerStoppedLine;

// The handler of a mode (1 to 4) for one message; null for any other mode.
std::unique_ptr<TMessageHandler> CreateMessageHandler(int mode);

class TServerControl {
 public:
  // `addStatusLine` receives the listener's status lines (the window's InfoMemo).
  explicit TServerControl(std::function<void(const std::string&)> addStatusLine);
  ~TServerControl();

  // Adds the mode's status line, then activates the listener. A bind failure
  // leaves the listener inactive and raises std::runtime_error with its reason.
  void StartServer();
  // Deactivates the listener (closing every connection), reports "Terminate
  // Thread Timeout" when workers outlived the limit, and adds the stopped line.
  void StopServer();

  TTcpServer* TCPServer() const { return server_.get(); }

 private:
  std::function<void(const std::string&)> addStatusLine_;
  std::unique_ptr<TTcpServer> server_;
};
