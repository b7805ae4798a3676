// A lock server with four encoders: four workstations' cards at once against
// one card alone, and what each encoder adds to the idle footprint.
#include <signal.h>

#include <stdexcept>
#include <thread>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

constexpr int kEncoders = 4;
constexpr double kMaxParallelRatio = 1.1;
constexpr double kMaxMbPerEncoder = 1.0;
constexpr const char* kEncoderDelayMs = "50";
// Long enough for start-up work (the readers' first polls) to settle.
constexpr auto kSettle = 2s;

// The workstation of encoder n: 127.0.0.n (every 127.x address is this machine).
std::string Desk(int n) { return "127.0.0." + std::to_string(n); }

void WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadFile(file).find(text) == std::string::npos) {
    if (Clock::now() > deadline) throw std::runtime_error("no \"" + text + "\" in " + file);
    std::this_thread::sleep_for(10ms);
  }
}

// Encoders 1..3 on pseudo-terminals, encoder 4 behind a device server, each
// with a blank card; their PortName values, by number from 1.
class TEncoderBank {
 public:
  TEncoderBank(const TBenchOptions& options, const std::string& home) {
    for (int n = 1; n <= kEncoders; ++n) {
      const std::string name = home + "encoder" + std::to_string(n);
      std::vector<std::string> argv{options.Bin + "encoder-sim", "--delay", kEncoderDelayMs, "--trace", name + ".trace"};
      if (n < kEncoders) argv.insert(argv.end(), {"--link", name});
      else argv.insert(argv.end(), {"--tcp", "0"});
      sims_.push_back(std::make_unique<TChild>(argv, name + ".out", name + ".err"));
      WaitForText(name + ".out", "ready ", 5s);
      const std::string out = ReadFile(name + ".out");
      const std::size_t at = out.find("ready ") + 6;
      ports_.push_back(out.substr(at, out.find('\n', at) - at));
      sims_.back()->Send("blank");
      WaitForText(name + ".out", "ok blank", 5s);
    }
  }
  const std::string& PortName(int n) const { return ports_[static_cast<std::size_t>(n - 1)]; }

  // [Encoder2].. for encoders 2..count, each with its workstation.
  std::string Sections(int count, const std::string& extra) const {
    std::string text;
    for (int n = 2; n <= count; ++n)
      text += "[Encoder" + std::to_string(n) + "]\r\nPortName=" + PortName(n) + "\r\nWorkstations=" + Desk(n) +
              "\r\n" + extra;
    return text;
  }

 private:
  std::vector<std::unique_ptr<TChild>> sims_;
  std::vector<std::string> ports_;
};

bool Answered(const TExchange& e) { return e.Answer.find("<ResultCode>200</ResultCode>") != std::string::npos; }

}  // namespace

void RunEncoders(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string home = scratch.Folder("encoders");
  const TEncoderBank bank(options, home);

  {
    // No readers here: they would share each encoder with the requests.
    TQuarvelRun quarvel(options, home, true, bank.PortName(1), bank.Sections(kEncoders, ""));
    quarvel.WaitListening(5s);
    std::vector<double> alone, together, ratios;
    int failed = 0;
    for (int run = 0; run < options.Runs; ++run) {
      const TExchange one = ExchangeOnce(quarvel.Port(), kIssueRequest, 10s, Desk(1));
      if (!Answered(one)) ++failed;
      std::vector<TExchange> answers(kEncoders);
      const auto begin = Clock::now();
      {
        std::vector<std::jthread> desks;
        for (int n = 1; n <= kEncoders; ++n)
          desks.emplace_back([&answers, n, port = quarvel.Port()] {
            answers[static_cast<std::size_t>(n - 1)] = ExchangeOnce(port, kIssueRequest, 10s, Desk(n));
          });
      }
      const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      for (const TExchange& e : answers)
        if (!Answered(e)) ++failed;
      alone.push_back(one.LatencyMs);
      together.push_back(allMs);
      ratios.push_back(allMs / one.LatencyMs);
    }
    if (failed > 0) report.Note(std::to_string(failed) + " issue requests on the four encoders were not answered with 200");
    const std::string n = std::to_string(kEncoders);
    report.Add({n + " cards on " + n + " encoders at once / 1 card, ms", Spread(together, 0), Spread(alone, 0),
                Spread(ratios, 2), "<= " + Fixed(kMaxParallelRatio, 1),
                failed == 0 && Median(ratios) <= kMaxParallelRatio ? TVerdict::Met : TVerdict::Missed});
    if (const int status = quarvel.Stop(); status != 0)
      report.Note("quarvel (encoders run) exited with status " + std::to_string(status));
  }

  // Idle with each encoder's port open and its reader polling (the PMS client
  // is not there: each reader says so once and goes on).
  const TReservedPort nobody;
  const std::string readers = "AutoReadDoorCard=1\r\nPmsServerPort=" + std::to_string(nobody.Port()) + "\r\n";
  std::vector<double> one, four;
  for (int run = 0; run < options.Runs; ++run) {
    for (int count : {1, kEncoders}) {
      const std::string folder = scratch.Folder("encoders-idle-" + std::to_string(count) + "-" + std::to_string(run));
      TQuarvelRun quarvel(options, folder, true, bank.PortName(1), readers + bank.Sections(count, ""));
      quarvel.WaitListening(5s);
      std::this_thread::sleep_for(kSettle);
      const double mb = static_cast<double>(ProcStatus(quarvel.Pid(), "VmRSS")) / 1024.0;
      (count == 1 ? one : four).push_back(mb);
      quarvel.Stop();
    }
  }
  std::vector<double> perEncoder;
  for (std::size_t i = 0; i < one.size(); ++i) perEncoder.push_back((four[i] - one[i]) / (kEncoders - 1));
  report.Add({"RSS idle MB, 4 encoders / 1 encoder (readers on)", Spread(four, 1), Spread(one, 1), "", "", TVerdict::None});
  report.Add({"RSS idle per added encoder MB", Spread(perEncoder, 2), "", "", "< " + Fixed(kMaxMbPerEncoder, 0),
              Median(perEncoder) < kMaxMbPerEncoder ? TVerdict::Met : TVerdict::Missed});
}

}  // namespace bench
