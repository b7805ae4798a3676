// PMS issues while 31 control connections write test cards: each PMS issue
// waits for the one test write under way at most, not for all of them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

constexpr int kWriters = 31;
constexpr const char* kEncoderDelayMs = "50";

int ConnectControl(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Test writes one after the other on one connection until `stop`; the writes answered ok.
int WriteCards(const std::string& socketPath, const std::atomic<bool>& stop) {
  const int fd = ConnectControl(socketPath);
  if (fd < 0) return 0;
  int written = 0;
  const std::string request = "{\"cmd\":\"write-card\",\"room\":\"02\"}\n";
  std::string in;
  while (!stop.load()) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    in.clear();
    bool ended = false;
    while (in.find('\n') == std::string::npos && !ended) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) == 0) {
        if (stop.load()) ended = true;
        continue;
      }
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) ended = true;
      else in.append(chunk, static_cast<std::size_t>(n));
    }
    if (ended) break;
    if (in.find("\"ok\":true") != std::string::npos) ++written;
  }
  close(fd);
  return written;
}

std::vector<double> SequentialIssues(int port, int count, int& failed) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const TExchange e = ExchangeOnce(port, std::string(kIssueRequest), 60s);
    if (e.Answer.find("<ResultCode>200</ResultCode>") != std::string::npos) ms.push_back(e.LatencyMs);
    else ++failed;
  }
  return ms;
}

}  // namespace

void RunControlLoad(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string home = scratch.Folder("control");
  const std::string link = home + "encoder";
  TChild encoder({options.Bin + "encoder-sim", "--link", link, "--delay", kEncoderDelayMs}, home + "encoder.out",
                 home + "encoder.err");
  for (auto deadline = Clock::now() + 5s; !std::filesystem::exists(link); std::this_thread::sleep_for(10ms))
    if (Clock::now() > deadline) throw std::runtime_error("encoder-sim did not create " + link);
  encoder.Send("blank");
  std::this_thread::sleep_for(200ms);

  TQuarvelRun quarvel(options, home, true, link);
  quarvel.WaitListening(5s);
  int failed = 0;
  const std::vector<double> alone = SequentialIssues(quarvel.Port(), options.Issues, failed);

  std::atomic<bool> stop{false};
  std::vector<int> written(kWriters, 0);
  std::vector<double> loaded;
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] { written[static_cast<std::size_t>(i)] = WriteCards(home + "quarvel.sock", stop); });
    std::this_thread::sleep_for(1s);  // every writer has its request in
    loaded = SequentialIssues(quarvel.Port(), options.Issues, failed);
    stop = true;
  }
  int writes = 0;
  for (int n : written) writes += n;
  if (failed > 0) report.Note(std::to_string(failed) + " PMS issues beside the control writers were not answered with 200");
  if (const int status = quarvel.Stop(); status != 0)
    report.Note("quarvel (control run) exited with status " + std::to_string(status));

  TRow row{"PMS issue ms, " + std::to_string(kWriters) + " control connections writing (" + std::to_string(writes) +
               " test cards; median of " + std::to_string(options.Issues) + "; Limit: alone)",
           Spread(loaded, 0), Spread(alone, 0), "", "<= 2 x alone + 100", TVerdict::Missed};
  if (!alone.empty() && !loaded.empty()) {
    row.Ratio = Fixed(Median(loaded) / Median(alone), 2);
    if (loaded.size() == static_cast<std::size_t>(options.Issues) && Median(loaded) <= 2 * Median(alone) + 100)
      row.Verdict = TVerdict::Met;
  }
  report.Add(row);
}

}  // namespace bench
