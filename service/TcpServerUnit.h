// The PMS listener: one accepting thread and one blocking worker thread per
// connection. Each message is the UTF-8 bytes up to a NUL; a fresh handler of
// the current interface mode answers it on the same connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// The worker's side of one PMS connection, as a handler sees it.
class TConnection {
 public:
  virtual ~TConnection() = default;
  // Writes every byte; throws std::system_error when the peer is gone.
  virtual void Write(std::string_view bytes) = 0;
  virtual std::string PeerAddress() const = 0;
  // Requested when the listener stops: a request still waiting for its
  // encoder gives up, and only the one under way on each encoder finishes.
  virtual std::stop_token Stopping() const { return {}; }
};

// One object per message; writes at most one response and never closes the connection.
class TMessageHandler {
 public:
  virtual ~TMessageHandler() = default;
  virtual void HandleMessage(TConnection& worker, const std::string& text) = 0;
};

// Creates the handler of an interface mode; may return null (then nothing is answered).
using THandlerFactory = std::function<std::unique_ptr<TMessageHandler>(int mode)>;

struct TListenerOptions {
  int Port = 0;             // 0: any free port (tests)
  std::size_t MaxConnections = 1000;  // served at once; one more is closed at once and logged
  // Comma-separated addresses or host names (resolved at Activate; one that
  // does not resolve is logged and ignored), "*" for any. Loopback is always
  // allowed. A refused peer is closed without a response and logged.
  std::string AllowedHosts;
  bool TrustLoopback = true; // false only in tests, to see a loopback peer refused
  // A request begun and not ended by its NUL within this closes its connection
  // (logged), so that half-sent requests cannot hold every place. A connection
  // between requests is never timed out: the PMS keeps it open.
  std::chrono::milliseconds RequestTimeout = kRequestTimeout;
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};
};

class TTcpServer {
 public:
  explicit TTcpServer(THandlerFactory factory);
  ~TTcpServer();  // deactivates and joins every worker, without limit
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Binds all IPv4 addresses with the system's maximum backlog and starts accepting.
  // Throws std::runtime_error whose text names the port and the reason.
  void Activate(const TListenerOptions& options);
  // Stops accepting, closes every connection that waits for a request, lets
  // each one inside a request answer it and then closes it, and waits for the
  // workers, at most 5000 ms polled every 250 ms. False when workers were still running
  // at the limit (the caller reports "Terminate Thread Timeout"): they are
  // left running, and AwaitStop waits for them further. A worker blocked in a
  // device call that never returns cannot be ended from here.
  bool Deactivate();
  // After a Deactivate that gave up: waits for the remaining workers until the
  // deadline and joins them. False when some still run at the deadline.
  bool AwaitStop(std::chrono::steady_clock::time_point deadline);
  bool Active() const;
  int LocalPort() const;
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
