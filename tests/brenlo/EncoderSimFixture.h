// An encoder-sim run by a test: its own link and trace file in a temporary
// folder, commands that wait for their reply, and the frames it received.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes FromHex(const std::string& text) {
  std::istringstream in(text);
  Bytes bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

inline std::string Hex(const Bytes& bytes) {
  std::string text;
  char part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += part;
  }
  return text;
}

// CRC-8/MAXIM bit by bit, independent of the library's table.
inline uint8_t Crc(const Bytes& bytes) {
  uint8_t value = 0;
  for (uint8_t b : bytes) {
    value ^= b;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? static_cast<uint8_t>((value >> 1) ^ 0x8C) : value >> 1;
  }
  return value;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Open descriptors of this process, to show that nothing leaked.
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

struct OverTcp {
  int port = 0;  // 0: any free port
};

class EncoderSim {
 public:
  // The link defaults to the name; the files always follow it.
  EncoderSim(const TempDir& dir, const std::string& name, const std::string& link = "")
      : link_(link.empty() ? dir.File(name) : link),
        trace_(dir.File(name + ".trace")),
        process_({ENCODER_SIM, "--link", link_, "--trace", trace_}, dir.File(name + ".out"), dir.File(name + ".err")) {
    ready_ = process_.WaitForOutput("ready " + link_ + "\n", 5s);
  }
  // An encoder behind a serial device server on loopback; Link() is its tcp:// name.
  EncoderSim(const TempDir& dir, const std::string& name, OverTcp tcp)
      : trace_(dir.File(name + ".trace")),
        process_({ENCODER_SIM, "--tcp", std::to_string(tcp.port), "--trace", trace_}, dir.File(name + ".out"),
                 dir.File(name + ".err")) {
    if (!process_.WaitForOutput("\n", 5s)) return;
    const std::string first = Lines(process_.Out()).front();
    ready_ = first.rfind("ready tcp://", 0) == 0;
    if (ready_) link_ = first.substr(6);
  }
  // The port of a tcp:// encoder.
  int TcpPort() const { return std::stoi(link_.substr(link_.rfind(':') + 1)); }

  bool Ready() const { return ready_; }
  const std::string& Link() const { return link_; }
  ChildProcess& Process() { return process_; }

  // Sends one command and waits for its one reply line; true for "ok".
  bool Command(const std::string& line) {
    const std::size_t before = Lines(process_.Out()).size();
    process_.Send(line);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto lines = Lines(process_.Out());
      if (lines.size() > before) return lines.back().rfind("ok ", 0) == 0;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string Trace() const { return ReadAll(trace_); }

  // Every request frame the encoder received, in order.
  std::vector<Bytes> Received() const {
    std::vector<Bytes> frames;
    for (const auto& line : Lines(Trace()))
      if (line.rfind("rx ", 0) == 0) frames.push_back(FromHex(line.substr(3)));
    return frames;
  }

  bool WaitForTrace(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::string link_, trace_;
  ChildProcess process_;
  bool ready_ = false;
};

// Independent exchanges on different ports share one 800 ms wait.
inline void RunTogether(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  for (const auto& job : jobs) threads.emplace_back(job);
  for (auto& t : threads) t.join();
}
