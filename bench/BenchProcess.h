// The programs a benchmark runs beside itself, and what /proc says about them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A started program: standard output and error go to files, standard input is
// a pipe. Killed and reaped when the object goes.
class TChild {
 public:
  TChild(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return pid_; }
  // Just before the fork.
  Clock::time_point Started() const { return started_; }
  void Send(std::string_view line) const;
  // Sends the signal and waits; the exit status, or -1 when it had to be killed.
  int Stop(int signal, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  Clock::time_point started_;
};

// A port that was free a moment ago.
int FreePort();
// True once a connection to the loopback port succeeds.
bool WaitListening(int port, std::chrono::milliseconds limit);
// One field of /proc/PID/status as a number (kB for the Vm and Rss fields); -1 when unreadable.
long ProcStatus(pid_t pid, std::string_view field);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view text);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TScratch {
 public:
  TScratch();
  ~TScratch();
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  // Path of a new empty subfolder, with a trailing slash.
  std::string Folder(const std::string& name) const;

 private:
  std::string root_;
};

}  // namespace bench
