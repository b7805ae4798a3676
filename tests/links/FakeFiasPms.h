// The PMS side of the key link as a test drives it: listens on loopback, takes
// the lock system's connection, writes bytes exactly as told (records framed,
// split or joined as the test wants) and reads the records that come back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

class FakeFiasPms {
 public:
  // On `port`, or on any free one.
  explicit FakeFiasPms(int port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeFiasPms() {
    Close();
    close(listener_);
  }
  FakeFiasPms(const FakeFiasPms&) = delete;
  FakeFiasPms& operator=(const FakeFiasPms&) = delete;

  int Port() const { return port_; }

  // Takes the next connection (the older one, if any, is closed).
  bool Accept(std::chrono::milliseconds limit) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    Close();
    conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    buffer_.clear();
    return conn_ >= 0;
  }
  void Close() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }

  void SendRaw(const std::string& bytes) const { (void)!send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Send(const std::string& record) const { SendRaw("\x02" + record + "\x03"); }

  // The next record (between STX and ETX), nullopt when none came in time or the connection ended.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto stx = buffer_.find('\x02');
      const auto etx = stx == std::string::npos ? std::string::npos : buffer_.find('\x03', stx);
      if (etx != std::string::npos) {
        std::string record = buffer_.substr(stx + 1, etx - stx - 1);
        buffer_.erase(0, etx + 1);
        return record;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || conn_ < 0) return std::nullopt;
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // `count` records, normalised (Normal), for a transcript.
  std::vector<std::string> ReceiveMany(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::vector<std::string> records;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (records.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto r = Receive(std::max(left, std::chrono::milliseconds(1)));
      if (!r) break;
      records.push_back(Normal(*r));
    }
    return records;
  }
  bool ClosedByPeer() const { return closedByPeer_; }

  // DA and TI values made fixed, so that a transcript compares exactly.
  static std::string Normal(const std::string& record) {
    static const std::regex date(R"(\|DA\d{6}\|)"), time(R"(\|TI\d{6}\|)");
    return std::regex_replace(std::regex_replace(record, date, "|DA<date>|"), time, "|TI<time>|");
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string buffer_;
  bool closedByPeer_ = false;
};
