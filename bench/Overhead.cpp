// Request overhead: quarvel against the limit server, measured in turns in
// the same run so that both see the same machine.
#include <signal.h>

#include <algorithm>
#include <stdexcept>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

constexpr int kConcurrencies[] = {1, 8, 64};
constexpr int kTargetConcurrency = 8;
constexpr int kTailConcurrency = 64;
constexpr double kMinRatioNoLog = 0.90;
constexpr double kMinRatioLog = 0.70;
constexpr double kMaxTailRatio = 1.5;

// A dropped SYN is sent again after a second: latencies this long mean the
// listen queue overflowed.
constexpr double kSynRetryMs = 1000;

struct TFigures {
  std::vector<double> rps, p50, p99, cpuUs, slow;
};

double SlowShare(const TLoadResult& result) {
  if (result.LatencyMs.empty()) return 0;
  const auto slow = std::count_if(result.LatencyMs.begin(), result.LatencyMs.end(),
                                  [](double ms) { return ms >= kSynRetryMs; });
  return 100.0 * static_cast<double>(slow) / static_cast<double>(result.LatencyMs.size());
}

void Record(const TLoadResult& result, TFigures& figures) {
  std::vector<double> latency = result.LatencyMs;
  figures.rps.push_back(result.RequestsPerSecond());
  figures.p50.push_back(Quantile(latency, 0.50));
  figures.p99.push_back(Quantile(latency, 0.99));
  figures.slow.push_back(SlowShare(result));
  if (result.Completed > 0) figures.cpuUs.push_back(result.ServerCpuSeconds * 1e6 / static_cast<double>(result.Completed));
}

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return r;
}

void MeasureSetting(const TBenchOptions& options, const TScratch& scratch, int limitPort, int limitPid, bool writeLog,
                    TReport& report) {
  const std::string setting = std::string("WriteLog=") + (writeLog ? "1" : "0");
  TQuarvelRun quarvel(options, scratch.Folder(std::string("overhead-") + (writeLog ? "log" : "nolog")), writeLog,
                      "/nonexistent/encoder");
  quarvel.WaitListening(5s);

  for (const int concurrency : kConcurrencies) {
    TFigures q, l;
    for (int run = 0; run < options.Runs; ++run) {
      const auto measure = [&](int port, int pid, TFigures& figures, const char* who) {
        const TLoadResult result =
            RunLoad({port, kEraseRequest, kEraseResponseFrame, concurrency, 500ms, options.Duration, pid});
        const std::string where = std::string(who) + " " + setting + " c=" + std::to_string(concurrency) + ": ";
        if (result.Failed > 0) report.Note(where + std::to_string(result.Failed) + " requests failed");
        Record(result, figures);
      };
      // Taking turns in both orders evens out drift over the run.
      if (run % 2 == 0) {
        measure(limitPort, limitPid, l, "limit");
        measure(quarvel.Port(), quarvel.Pid(), q, "quarvel");
      } else {
        measure(quarvel.Port(), quarvel.Pid(), q, "quarvel");
        measure(limitPort, limitPid, l, "limit");
      }
    }

    const std::string where = setting + " c=" + std::to_string(concurrency);
    TRow rps{"req/s " + where, Fixed(Median(q.rps), 0), Fixed(Median(l.rps), 0), Spread(Ratios(q.rps, l.rps), 2),
             "", TVerdict::None};
    if (concurrency == kTargetConcurrency) {
      const double target = writeLog ? kMinRatioLog : kMinRatioNoLog;
      rps.Target = ">= " + Fixed(target, 2);
      rps.Verdict = Median(Ratios(q.rps, l.rps)) >= target ? TVerdict::Met : TVerdict::Missed;
    }
    report.Add(rps);
    report.Add({"p50 ms " + where, Fixed(Median(q.p50), 3), Fixed(Median(l.p50), 3),
                Spread(Ratios(q.p50, l.p50), 2), "", TVerdict::None});
    TRow tail{"p99 ms " + where, Fixed(Median(q.p99), 3), Fixed(Median(l.p99), 3), Spread(Ratios(q.p99, l.p99), 2),
              "", TVerdict::None};
    if (concurrency == kTailConcurrency) {
      tail.Target = "<= " + Fixed(kMaxTailRatio, 1);
      tail.Verdict = Median(Ratios(q.p99, l.p99)) <= kMaxTailRatio ? TVerdict::Met : TVerdict::Missed;
    }
    report.Add(tail);
    if (concurrency == kTailConcurrency)
      report.Add({"% requests >= 1 s " + where, Spread(q.slow, 2), Spread(l.slow, 2), "", "", TVerdict::None});
    report.Add({"server CPU us/req " + where, Fixed(Median(q.cpuUs), 1), Fixed(Median(l.cpuUs), 1),
                Spread(Ratios(q.cpuUs, l.cpuUs), 2), "", TVerdict::None});
  }
  if (const int status = quarvel.Stop(); status != 0)
    report.Note("quarvel " + setting + " exited with status " + std::to_string(status));
}

}  // namespace

void RunOverhead(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string folder = scratch.Folder("limit");
  std::vector<std::string> command{options.Bin + "bench-limit-server", "--port", "0"};
  if (options.LimitStackKib > 0) command.insert(command.end(), {"--stack", std::to_string(options.LimitStackKib)});
  TChild limit(command, folder + "limit.out", folder + "limit.err");
  const int limitPort = PortNamedIn(folder + "limit.out", "listening ", 5s);
  if (!WaitListening(limitPort, 5s))
    throw std::runtime_error("bench-limit-server did not listen: " + ReadFile(folder + "limit.err"));
  MeasureSetting(options, scratch, limitPort, limit.Pid(), false, report);
  MeasureSetting(options, scratch, limitPort, limit.Pid(), true, report);
}

}  // namespace bench
