// What the operator window costs the PMS path: the overhead load against
// quarvel with its window open (every log line goes to the status list) and
// against quarvel --headless, in turns, each as a ratio to the limit server
// measured beside it.
#include <signal.h>

#include <stdexcept>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

constexpr int kConcurrency = 8;
constexpr double kMinWindowRatio = 0.95;  // the window may cost at most 5 % of the headless ratio

}  // namespace

void RunWindowOverhead(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string folder = scratch.Folder("window-limit");
  TChild limit({options.Bin + "bench-limit-server", "--port", "0"}, folder + "limit.out", folder + "limit.err");
  const int limitPort = PortNamedIn(folder + "limit.out", "listening ", 5s);
  if (!WaitListening(limitPort, 5s))
    throw std::runtime_error("bench-limit-server did not listen: " + ReadFile(folder + "limit.err"));
  // Logging on, as a hotel runs it: every request gives the window five lines.
  TQuarvelRun headless(options, scratch.Folder("window-headless"), true, "/nonexistent/encoder");
  TQuarvelRun window(options, scratch.Folder("window-open"), true, "/nonexistent/encoder", "", true);
  headless.WaitListening(5s);
  window.WaitListening(10s);

  std::vector<double> headlessRatio, windowRatio, windowRps, headlessRps, headlessCpu, windowCpu, cpuRatio;
  for (int run = 0; run < options.Runs; ++run) {
    double cpu = 0;  // server CPU µs per request of the last load
    const auto rps = [&](int port, int pid, const char* who) {
      const TLoadResult result =
          RunLoad({port, kEraseRequest, kEraseResponseFrame, kConcurrency, 500ms, options.Duration, pid});
      if (result.Failed > 0) report.Note(std::string(who) + ": " + std::to_string(result.Failed) + " requests failed");
      cpu = result.Completed > 0 ? result.ServerCpuSeconds * 1e6 / static_cast<double>(result.Completed) : 0;
      return result.RequestsPerSecond();
    };
    double hCpu = 0, wCpu = 0;
    // The limit before and after both; the two quarvels in either order, so drift evens out.
    const double l1 = rps(limitPort, limit.Pid(), "limit");
    double h2 = 0, w = 0;
    if (run % 2 == 0) {
      h2 = rps(headless.Port(), headless.Pid(), "headless");
      hCpu = cpu;
      w = rps(window.Port(), window.Pid(), "window");
      wCpu = cpu;
    } else {
      w = rps(window.Port(), window.Pid(), "window");
      wCpu = cpu;
      h2 = rps(headless.Port(), headless.Pid(), "headless");
      hCpu = cpu;
    }
    headlessCpu.push_back(hCpu);
    windowCpu.push_back(wCpu);
    if (hCpu > 0) cpuRatio.push_back(wCpu / hCpu);
    const double l2 = rps(limitPort, limit.Pid(), "limit");
    const double l = (l1 + l2) / 2;
    if (l <= 0) continue;
    headlessRps.push_back(h2);
    windowRps.push_back(w);
    headlessRatio.push_back(h2 / l);
    windowRatio.push_back(w / l);
  }
  std::vector<double> relative;
  for (std::size_t i = 0; i < windowRatio.size(); ++i)
    if (headlessRatio[i] > 0) relative.push_back(windowRatio[i] / headlessRatio[i]);

  const std::string where = "c=" + std::to_string(kConcurrency) + " WriteLog=1";
  report.Add({"req/s headless " + where, Fixed(Median(headlessRps), 0), "", Spread(headlessRatio, 2), "",
              TVerdict::None});
  report.Add({"req/s window open " + where, Fixed(Median(windowRps), 0), "", Spread(windowRatio, 2), "",
              TVerdict::None});
  report.Add({"overhead ratio window/headless " + where, Spread(relative, 2), "", "", ">= " + Fixed(kMinWindowRatio, 2),
              Median(relative) >= kMinWindowRatio ? TVerdict::Met : TVerdict::Missed});
  // The window's own thread included: what the process spends per request.
  report.Add({"server CPU us/req window/headless " + where, Fixed(Median(windowCpu), 1) + " / " +
              Fixed(Median(headlessCpu), 1), "", Spread(cpuRatio, 2), "", TVerdict::None});
  if (const int status = headless.Stop(); status != 0)
    report.Note("quarvel --headless exited with status " + std::to_string(status));
  // The window has no signal handling of its own: SIGTERM ends it as the system does.
  window.Stop();
}

}  // namespace bench
