// A loopback TCP relay between a program and a server, for cutting the line:
// frozen, it takes no new connection and passes no byte either way, as a cut
// network does (no error reaches either side); thawed, it relays again.
// Silenced, the connections open at that moment pass nothing ever again while
// new ones relay: a path that died overnight (an expired NAT entry).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Ports.h"

class TcpProxy {
 public:
  // Listens on 127.0.0.1:listenPort (0: a free one) and relays to 127.0.0.1:targetPort.
  TcpProxy(int targetPort, int listenPort = 0) : target_(targetPort) {
    listen_ = ListenLoopback(listenPort, 16, port_);
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~TcpProxy() {
    thread_.request_stop();
    thread_.join();
    for (const Pair& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    close(listen_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  void Freeze(bool frozen) { frozen_ = frozen; }
  // Takes effect before it returns (unless frozen): a byte that comes after it
  // is never passed on.
  void SilenceOpenConnections() {
    const int wanted = ++silence_;
    while (silenced_ < wanted && !frozen_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  struct Pair {
    int client, server;
    bool silent = false;
  };

  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (const int silence = silence_; silence != silenced_) {
        for (Pair& p : pairs_) p.silent = true;
        silenced_ = silence;
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        // A silent pair is never read: its bytes stay where they are.
        fds.push_back({p.client, static_cast<short>(p.silent ? 0 : POLLIN), 0});
        fds.push_back({p.server, static_cast<short>(p.silent ? 0 : POLLIN), 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0 || frozen_) continue;
      const size_t polled = pairs_.size();
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? ConnectLoopback(target_) : -1;
        if (server >= 0) pairs_.push_back({client, server, false});
        else if (client >= 0) close(client);
      }
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& p = pairs_[i];
        const bool ok = i >= polled || p.silent || (Relay(fds[1 + 2 * i], p.client, p.server) &&
                                        Relay(fds[2 + 2 * i], p.server, p.client));
        if (ok) {
          kept.push_back(p);
        } else {
          close(p.client);
          close(p.server);
        }
      }
      pairs_ = kept;
    }
  }
  static bool Relay(const pollfd& from, int in, int out) {
    if ((from.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    char buf[16384];
    const ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) return false;
    return send(out, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<int> silence_{0};
  std::atomic<int> silenced_{0};  // written by the loop thread only
  std::vector<Pair> pairs_;  // loop thread only, and the destructor after it
  std::jthread thread_;
};
