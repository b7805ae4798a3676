// The three benchmark runs and the table they fill.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcess.h"

namespace bench {

struct TBenchOptions {
  std::string Bin;  // folder holding quarvel, encoder-sim and bench-limit-server, with a trailing slash
  int Runs = 5;     // measurements per figure; the spread is taken over them
  std::chrono::milliseconds Duration{2000};  // of one load measurement
  int Issues = 10;  // sequential issue requests for the latency median
  int LimitStackKib = 0;  // thread stacks of the limit server; 0: the system's default
};

struct TRow {
  std::string Measure, Quarvel, Limit, Ratio, Target;
  enum class TVerdict { None, Met, Missed } Verdict = TVerdict::None;
};

struct TReport {
  std::vector<TRow> Rows;
  std::vector<std::string> Notes;  // failures and oddities seen on the way
  void Add(TRow row) { Rows.push_back(std::move(row)); }
  void Note(std::string text) { Notes.push_back(std::move(text)); }
};

// quarvel --headless (or with its window) on its own program folder and port.
class TQuarvelRun {
 public:
  // Writes Option.ini ([SysOption] DoorlockPortNo, WriteLog; [DoorlockOption]
  // PortName and the lines `extraDoorlock`) and starts the program; does not wait for it.
  // `window`: the operator window on Qt's offscreen platform instead of --headless.
  TQuarvelRun(const TBenchOptions& options, const std::string& home, bool writeLog, const std::string& portName,
              const std::string& extraDoorlock = "", bool window = false);
  // Throws when the listener is not up within the limit; Port() is known after it.
  void WaitListening(std::chrono::milliseconds limit);
  // SIGTERM; the exit status (0 after an orderly stop).
  int Stop();

  int Port() const { return port_; }
  pid_t Pid() const { return child_->Pid(); }
  Clock::time_point Started() const { return child_->Started(); }
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
  int port_;
  std::unique_ptr<TChild> child_;
};

void RunOverhead(const TBenchOptions& options, const TScratch& scratch, TReport& report);
void RunWindowOverhead(const TBenchOptions& options, const TScratch& scratch, TReport& report);
void RunIssueLatency(const TBenchOptions& options, const TScratch& scratch, TReport& report);
void RunFootprint(const TBenchOptions& options, const TScratch& scratch, TReport& report);
void RunEncoders(const TBenchOptions& options, const TScratch& scratch, TReport& report);
void RunControlLoad(const TBenchOptions& options, const TScratch& scratch, TReport& report);
void RunHttps(const TBenchOptions& options, const TScratch& scratch, TReport& report);

// Text helpers for the table.
std::string Fixed(double value, int decimals);
// "median [min..max]"
std::string Spread(std::vector<double> values, int decimals);
double Median(std::vector<double> values);

}  // namespace bench
