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

// No benchmark hands a program a port it let go of (another program may take
// it in between): quarvel and bench-limit-server are given port 0 and say
// which one they took. The number that follows `marker` in `file` once it
// appears there; throws when it does not within the limit.
int PortNamedIn(const std::string& file, std::string_view marker, std::chrono::milliseconds limit);
// What quarvel writes on stderr with DoorlockPortNo=0 before the port.
inline constexpr std::string_view kQuarvelPortMarker = "接口监听端口：";

// A loopback port held bound without listening for the object's life: a
// connection to it is refused, and no other program can take it.
class TReservedPort {
 public:
  TReservedPort();
  ~TReservedPort();
  TReservedPort(const TReservedPort&) = delete;
  TReservedPort& operator=(const TReservedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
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
