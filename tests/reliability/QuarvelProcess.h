// quarvel --headless as the reliability runs drive it: a process whose id we
// keep (to kill it and to count its descriptors, threads and memory in /proc),
// a PMS that talks to it over loopback, and the card serials seen on the line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "EncoderSimFixture.h"
#include "PmsConnection.h"
#include "Ports.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A knob of the long runs (scripts/soak), with the quick suite's value as default.
inline long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : fallback;
}

class QuarvelProcess {
 public:
  // Starts quarvel --headless on `home`; its output goes to files there.
  explicit QuarvelProcess(const TempDir& home, const std::string& tag = "quarvel")
      : out_(home.File(tag + ".out")), err_(home.File(tag + ".err")) {
    const std::string folder = home.Folder();
    // Emptied before this returns: the last run's port is never read as this one's.
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execl(QUARVEL_BIN, QUARVEL_BIN, "--headless", "--home", folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
  ~QuarvelProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  QuarvelProcess(const QuarvelProcess&) = delete;
  QuarvelProcess& operator=(const QuarvelProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // Exit status, 128 + signal after a signal death, -1 when still running at the limit.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!reaped_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  bool Running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  std::string Err() const { return ReadAll(err_); }

  // What /proc tells about the process now.
  int Descriptors() const { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }
  int Threads() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }
  long ResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }

 private:
  static int CountEntries(const std::string& folder) {
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
      closedir(dir);
    }
    return count;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// ---- The PMS side: PmsConnection.h ----

// The text between <Tag> and </Tag>, empty when absent.
inline std::string Element(const std::string& xml, const std::string& tag) {
  const size_t begin = xml.find("<" + tag + ">");
  const size_t end = xml.find("</" + tag + ">");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  return xml.substr(begin + tag.size() + 2, end - begin - tag.size() - 2);
}

inline std::string IssueRequest(const std::string& room, bool copy = false) {
  return "<Request type=\"IssueCard\"><RequestID/><RegisterId>R" + room + "</RegisterId><Building>01</Building>"
         "<Floor>02</Floor><Room>" + room + "</Room><Guest>张三</Guest><InDate>2024-05-01</InDate>"
         "<InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>" +
         (copy ? "1" : "0") + "</IsCopy></Request>";
}

// ---- The line ----

// The serial numbers of every guest card block written to the encoder, in
// order: a whole type 1 write frame with a good CRC carries the block's
// bytes 13 to 15 at frame bytes 15 to 17, two decimal digits each.
inline std::vector<long> SerialsOnTheLine(const EncoderSim& sim) {
  std::vector<long> serials;
  for (const Bytes& frame : sim.Received()) {
    if (frame.size() != 30 || frame[1] != 0x33 || Crc(Bytes(frame.begin() + 1, frame.begin() + 28)) != frame[28])
      continue;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X%02X%02X", frame[15], frame[16], frame[17]);
    serials.push_back(std::strtol(digits, nullptr, 10));
  }
  return serials;
}

// The card number the PMS is told for a serial: the sum of its three BCD bytes.
inline long CardNoOfSerial(long serial) {
  long sum = 0;
  for (int i = 0; i < 3; ++i, serial /= 100) sum += (serial % 100 / 10) * 16 + serial % 10;
  return sum;
}
