// Footprint: resident memory idle and with 1000 idle PMS connections, and the
// time from starting the program to a connection being accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

// The service without its window: no Qt, no X libraries mapped.
constexpr double kMaxIdleMb = 12;
constexpr double kMaxConnectedMb = 80;
constexpr double kMaxStartMs = 100;
constexpr int kIdleConnections = 1000;
// The listener's backlog is small: connect in steps it can take, and let the
// workers start before the next step.
constexpr int kConnectStep = 10;
constexpr auto kStepLimit = 5s;
// Long enough for start-up work still under way to settle.
constexpr auto kSettle = 500ms;

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

class TIdleConnections {
 public:
  ~TIdleConnections() {
    for (int fd : fds_) close(fd);
  }
  void Open(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("cannot open an idle connection");
    }
    fds_.push_back(fd);
  }
  // Connections the server has closed (it ends only those it refuses).
  int Closed() const {
    int closed = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) ++closed;
    }
    return closed;
  }
  std::size_t Size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace

void RunFootprint(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string home = scratch.Folder("footprint");
  const std::string encoder = "/nonexistent/encoder";

  std::vector<double> startMs;
  for (int run = 0; run < options.Runs; ++run) {
    TQuarvelRun quarvel(options, home, true, encoder);
    quarvel.WaitListening(5s);
    startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - quarvel.Started()).count());
    quarvel.Stop();
  }
  report.Add({"start to listening ms", Spread(startMs, 1), "", "", "<= " + Fixed(kMaxStartMs, 0),
              Median(startMs) <= kMaxStartMs ? TVerdict::Met : TVerdict::Missed});

  TQuarvelRun quarvel(options, home, true, encoder);
  quarvel.WaitListening(5s);
  std::this_thread::sleep_for(kSettle);
  const long idleKb = ProcStatus(quarvel.Pid(), "VmRSS");
  const long baseThreads = ProcStatus(quarvel.Pid(), "Threads");
  report.Add({"RSS idle MB", Fixed(Mb(idleKb), 1), "", "", "<= " + Fixed(kMaxIdleMb, 0),
              Mb(idleKb) <= kMaxIdleMb ? TVerdict::Met : TVerdict::Missed});
  const std::string maps = ReadFile("/proc/" + std::to_string(quarvel.Pid()) + "/maps");
  const bool windowLibraries = maps.find("libQt") != std::string::npos || maps.find("libX11") != std::string::npos ||
                               maps.find("libxcb") != std::string::npos;
  report.Add({"window libraries mapped, idle", windowLibraries ? "yes" : "none", "", "", "none",
              windowLibraries ? TVerdict::Missed : TVerdict::Met});

  TIdleConnections idle;
  while (idle.Size() < static_cast<std::size_t>(kIdleConnections)) {
    for (int i = 0; i < kConnectStep; ++i) idle.Open(quarvel.Port());
    const auto deadline = Clock::now() + kStepLimit;
    while (ProcStatus(quarvel.Pid(), "Threads") < baseThreads + static_cast<long>(idle.Size())) {
      if (Clock::now() > deadline) throw std::runtime_error("quarvel did not start a worker per connection");
      std::this_thread::sleep_for(1ms);
    }
  }
  std::this_thread::sleep_for(kSettle);
  const long connectedKb = ProcStatus(quarvel.Pid(), "VmRSS");
  const int closed = idle.Closed();
  if (closed > 0) report.Note(std::to_string(closed) + " of the idle connections were closed by quarvel");
  report.Add({"RSS " + std::to_string(kIdleConnections) + " idle connections MB",
              Fixed(Mb(connectedKb), 1) + " (" + std::to_string(ProcStatus(quarvel.Pid(), "Threads")) + " threads)",
              "", "", "<= " + Fixed(kMaxConnectedMb, 0),
              Mb(connectedKb) <= kMaxConnectedMb && closed == 0 ? TVerdict::Met : TVerdict::Missed});

  const auto stopBegin = Clock::now();
  const int status = quarvel.Stop();
  if (status != 0) report.Note("quarvel (footprint run) exited with status " + std::to_string(status));
  report.Add({"stop with " + std::to_string(kIdleConnections) + " connections ms",
              Fixed(std::chrono::duration<double, std::milli>(Clock::now() - stopBegin).count(), 0), "", "", "",
              TVerdict::None});
}

}  // namespace bench
