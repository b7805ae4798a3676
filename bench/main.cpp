// quarvel-bench: measures quarvel's request overhead against the machine's
// limit, the card issue latency on encoder-sim and the program's footprint,
// and prints one table.
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace {

using namespace bench;

const char kUsage[] =
    "usage: quarvel-bench [--bin DIR] [--runs N] [--seconds S] [--issues N] [--limit-stack KIB] [PHASE]...\n"
    "       quarvel-bench --load PORT [--concurrency N] [--seconds S]\n"
    "\n"
    "Phases (all when none is named):\n"
    "  overhead   EraseCard requests, one connection per request, at concurrency 1, 8 and 64,\n"
    "             against quarvel --headless (WriteLog=0 and 1) and bench-limit-server in turns\n"
    "  issue      issue requests through encoder-sim: median time over the 800 ms wait,\n"
    "             then 20 at once, then with a PostgreSQL store that never answers\n"
    "  footprint  start to listening, resident memory idle and with 1000 idle connections\n"
    "  encoders   four encoders (three on pseudo-terminals, one behind a simulated serial\n"
    "             device server): four cards from four workstations at once against one\n"
    "             card alone, and resident memory idle with one and with four encoders\n"
    "  window     the overhead load at concurrency 8 against quarvel with its window open\n"
    "             (offscreen) and --headless in turns: what showing the activity costs\n"
    "  control    sequential issue requests alone, then while 31 control-socket connections\n"
    "             write test cards: what the test writes cost the PMS\n"
    "  https      the cloud PMS key operation: a key's p99 over HTTPS (keep-alive) against\n"
    "             the XML path on the same encoder, a fresh connection's handshake, four keys\n"
    "             on four encoders at once, idle memory with the HTTPS server on and off\n"
    "\n"
    "  --bin DIR    folder with quarvel, encoder-sim and bench-limit-server (default: this program's)\n"
    "  --runs N     measurements per figure, the spread is over them (default 5)\n"
    "  --seconds S  length of one load measurement (default 2)\n"
    "  --issues N   sequential issue requests (default 10)\n"
    "  --limit-stack KIB  thread stack size of the limit server (default: the system's, 8 MiB;\n"
    "               quarvel's connection workers use 256)\n"
    "\n"
    "--load PORT sends EraseCard requests to a running server on the loopback port\n"
    "(default concurrency 8) and prints requests/s, p50 and p99: load to profile by.\n"
    "\n"
    "Figures are medians over the runs, with [min..max]. Exit status 0 when every target\n"
    "is met, 1 when one is missed, 2 when the run could not be made.\n";

void PrintTable(const TReport& report) {
  const std::vector<std::string> header = {"Measure", "quarvel", "limit", "quarvel/limit", "target", ""};
  std::vector<std::vector<std::string>> cells{header};
  for (const TRow& row : report.Rows) {
    const char* verdict = row.Verdict == TRow::TVerdict::Met      ? "met"
                          : row.Verdict == TRow::TVerdict::Missed ? "MISSED"
                                                                  : "";
    cells.push_back({row.Measure, row.Quarvel, row.Limit, row.Ratio, row.Target, verdict});
  }
  std::vector<std::size_t> width(header.size(), 0);
  for (const auto& line : cells)
    for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  const auto print = [&](const std::vector<std::string>& line) {
    std::string text = "|";
    for (std::size_t i = 0; i < line.size(); ++i) text += " " + line[i] + std::string(width[i] - line[i].size(), ' ') + " |";
    std::printf("%s\n", text.c_str());
  };
  print(cells[0]);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.push_back(std::string(w, '-'));
  print(rule);
  for (std::size_t i = 1; i < cells.size(); ++i) print(cells[i]);
  for (const auto& note : report.Notes) std::printf("note: %s\n", note.c_str());
}

int LoadOnly(int port, int concurrency, std::chrono::milliseconds duration) {
  TLoadResult result = RunLoad({port, kEraseRequest, kEraseResponseFrame, concurrency, std::chrono::milliseconds(500),
                                duration, 0});
  std::vector<double> latency = result.LatencyMs;
  const auto slow = std::count_if(latency.begin(), latency.end(), [](double ms) { return ms >= 1000; });
  std::printf("%.0f req/s  p50 %.3f ms  p99 %.3f ms  max %.3f ms  over 1 s %ld  failed %llu\n",
              result.RequestsPerSecond(), Quantile(latency, 0.5), Quantile(latency, 0.99), Quantile(latency, 1.0),
              static_cast<long>(slow), static_cast<unsigned long long>(result.Failed));
  return result.Failed == 0 && result.Completed > 0 ? 0 : 1;
}

// The one-minute load average.
double LoadAverage() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

std::string OwnFolder(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0);
  return self.parent_path().string() + "/";
}

}  // namespace

int main(int argc, char** argv) {
  TBenchOptions options;
  options.Bin = OwnFolder(argv[0]);
  std::set<std::string> phases;
  int loadPort = 0, concurrency = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--bin" && hasValue) {
      options.Bin = std::filesystem::absolute(argv[++i]).string() + "/";
    } else if (arg == "--runs" && hasValue) {
      options.Runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && hasValue) {
      options.Duration = std::chrono::milliseconds(std::max(100L, std::lround(std::atof(argv[++i]) * 1000)));
    } else if (arg == "--limit-stack" && hasValue) {
      options.LimitStackKib = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--issues" && hasValue) {
      options.Issues = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--load" && hasValue) {
      loadPort = std::atoi(argv[++i]);
    } else if (arg == "--concurrency" && hasValue) {
      concurrency = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "overhead" || arg == "issue" || arg == "footprint" || arg == "window" ||
               arg == "encoders" || arg == "control" || arg == "https") {
      phases.insert(arg);
    } else {
      std::fputs(kUsage, arg == "--help" || arg == "-h" ? stdout : stderr);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (loadPort > 0) return LoadOnly(loadPort, concurrency, options.Duration);
  if (phases.empty()) phases = {"overhead", "issue", "footprint", "encoders", "window", "control", "https"};
  const auto wanted = [&](const char* phase) { return phases.count(phase) > 0; };

  // 1000 idle connections need as many descriptors here and in quarvel, which inherits the limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  utsname machine{};
  uname(&machine);
  std::printf("quarvel-bench: %u cores, Linux %s; %d runs of %.1f s per load figure, median [min..max]\n",
              std::thread::hardware_concurrency(), machine.release, options.Runs,
              std::chrono::duration<double>(options.Duration).count());
  std::fflush(stdout);
  const double loadBefore = LoadAverage();

  TReport report;
  try {
    TScratch scratch;
    if (wanted("overhead")) RunOverhead(options, scratch, report);
    if (wanted("issue")) RunIssueLatency(options, scratch, report);
    if (wanted("footprint")) RunFootprint(options, scratch, report);
    if (wanted("encoders")) RunEncoders(options, scratch, report);
    if (wanted("control")) RunControlLoad(options, scratch, report);
    if (wanted("window")) RunWindowOverhead(options, scratch, report);
    if (wanted("https")) RunHttps(options, scratch, report);
  } catch (const std::exception& e) {
    PrintTable(report);
    std::fprintf(stderr, "quarvel-bench: %s\n", e.what());
    return 2;
  }
  // Other work on the machine moves every figure, the ratios included.
  if (loadBefore > 1.0)
    report.Note("load average " + Fixed(loadBefore, 1) + " before the run: other work shared the cores");
  PrintTable(report);
  const bool missed = std::any_of(report.Rows.begin(), report.Rows.end(),
                                  [](const TRow& r) { return r.Verdict == TRow::TVerdict::Missed; });
  return missed ? 1 : 0;
}
