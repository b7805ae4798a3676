// Listens on loopback; on each connection (a newer one replaces the older)
// starts the link with LS, answers the lock's LD..LA with LA and its alive
// check LS with LA, then sends the records, by default one at a time, each
// after the answer (KA or KZ) to the one before. Prints every record received
// on standard output, one a line, and every record sent on standard error.
#include "FiasPms.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string Convert(const std::string& to, const std::string& from, const std::string& text) {
  if (to == from) return text;
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  char* src = const_cast<char*>(text.data());
  size_t left = text.size();
  char buf[1024];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += '?';
    ++src;
    --left;
  }
  iconv_close(cd);
  return out;
}

std::string Stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "DA%y%m%d|TI%H%M%S|", &local);
  return text;
}

class TSession {
 public:
  explicit TSession(const TFiasPmsOptions& o) : o_(o), pending_(o.records.begin(), o.records.end()) {}

  int Run() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
      std::fprintf(stderr, "pms-send: cannot listen on port %d: %s\n", o_.port, std::strerror(errno));
      return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::fprintf(stderr, "pms-send: listening on port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
    std::fflush(stderr);

    const bool fromStdin = o_.records.empty();
    if (fromStdin) reader_ = std::thread([this] { ReadStdin(); });
    auto lastActivity = Clock::now();
    int status = 0;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        const bool finished = (!fromStdin || stdinDone_) && pending_.empty() && awaiting_ == 0;
        if (finished && alive_) break;
      }
      if (Clock::now() - lastActivity > o_.timeout && (alive_ || conn_ < 0 || awaiting_ > 0)) {
        // Waiting for the link or for answers longer than the limit.
        if (!fromStdin || stdinDone_) {
          std::fprintf(stderr, "pms-send: no answer within %lld ms\n", static_cast<long long>(o_.timeout.count()));
          status = 1;
          break;
        }
      }
      pollfd p[2] = {{listener, POLLIN, 0}, {conn_, POLLIN, 0}};
      const int n = poll(p, conn_ >= 0 ? 2 : 1, 50);
      if (n > 0 && (p[0].revents & POLLIN)) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (conn_ >= 0) close(conn_);  // the newer connection wins
          conn_ = fd;
          buffer_.clear();
          alive_ = false;
          awaiting_ = 0;
          Send("LS|" + Stamp());
          lastActivity = Clock::now();
        }
      }
      if (conn_ >= 0 && n > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char chunk[4096];
        const ssize_t got = recv(conn_, chunk, sizeof chunk, 0);
        if (got <= 0) {
          close(conn_);
          conn_ = -1;
          alive_ = false;
          continue;
        }
        lastActivity = Clock::now();
        buffer_.append(chunk, static_cast<size_t>(got));
        Records();
      }
      SendPending();
    }
    if (conn_ >= 0) close(conn_);
    close(listener);
    if (reader_.joinable()) reader_.detach();  // blocked on standard input; the exit ends it
    return status;
  }

 private:
  void ReadStdin() {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::lock_guard lock(mutex_);
      pending_.push_back(line);
    }
    std::lock_guard lock(mutex_);
    stdinDone_ = true;
  }

  void Records() {
    while (true) {
      const size_t stx = buffer_.find('\x02');
      if (stx == std::string::npos) {
        buffer_.clear();
        return;
      }
      const size_t etx = buffer_.find('\x03', stx);
      if (etx == std::string::npos) {
        buffer_.erase(0, stx);
        return;
      }
      const std::string record = Convert("UTF-8", o_.encoding, buffer_.substr(stx + 1, etx - stx - 1));
      buffer_.erase(0, etx + 1);
      std::printf("%s\n", record.c_str());
      std::fflush(stdout);
      const std::string type = record.substr(0, 2);
      if (type == "LD") {
        starting_ = true;
      } else if (type == "LA" && starting_) {
        starting_ = false;
        Send("LA|" + Stamp());
        alive_ = true;
      } else if (type == "LS") {
        Send("LA|" + Stamp());
      } else if ((type == "KA" || type == "KZ") && awaiting_ > 0) {
        --awaiting_;
      }
    }
  }

  void SendPending() {
    if (!alive_ || conn_ < 0) return;
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && (o_.together || awaiting_ == 0)) {
      const std::string record = pending_.front();
      pending_.pop_front();
      Send(record);
      const std::string type = record.substr(0, 2);
      if (type == "KR" || type == "KD" || type == "KZ") ++awaiting_;
    }
  }

  void Send(const std::string& record) {
    std::fprintf(stderr, "sent: %s\n", record.c_str());
    std::fflush(stderr);
    const std::string bytes = "\x02" + Convert(o_.encoding, "UTF-8", record) + "\x03";
    (void)!send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  const TFiasPmsOptions& o_;
  std::mutex mutex_;
  std::deque<std::string> pending_;
  bool stdinDone_ = false;
  std::thread reader_;
  int conn_ = -1;
  std::string buffer_;
  bool starting_ = false, alive_ = false;
  int awaiting_ = 0;
};

}  // namespace

int RunFiasPms(const TFiasPmsOptions& options) { return TSession(options).Run(); }
