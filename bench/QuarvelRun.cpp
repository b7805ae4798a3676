#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {

using namespace std::chrono_literals;

TQuarvelRun::TQuarvelRun(const TBenchOptions& options, const std::string& home, bool writeLog,
                         const std::string& portName, const std::string& extraDoorlock, bool window)
    : home_(home), port_(0) {
  // Port 0: it takes a free one and names it on stderr.
  WriteFile(home_ + "Option.ini", std::string("[SysOption]\r\nDoorlockPortNo=0\r\nWriteLog=") + (writeLog ? "1" : "0") +
                                      "\r\n[DoorlockOption]\r\nPortName=" + portName + "\r\n" + extraDoorlock);
  std::vector<std::string> argv{options.Bin + "quarvel", "--home", home_};
  if (!window) argv.insert(argv.begin() + 1, "--headless");
  // The window draws offscreen: no display needed, and the child inherits it.
  if (window) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  child_ = std::make_unique<TChild>(argv, home_ + "quarvel.out", home_ + "quarvel.err");
}

void TQuarvelRun::WaitListening(std::chrono::milliseconds limit) {
  if (port_ == 0) port_ = PortNamedIn(home_ + "quarvel.err", kQuarvelPortMarker, limit);
  if (!bench::WaitListening(port_, limit))
    throw std::runtime_error("quarvel did not listen on port " + std::to_string(port_) + ": " +
                             ReadFile(home_ + "quarvel.err"));
}

int TQuarvelRun::Stop() { return child_->Stop(SIGTERM, 10s); }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Spread(std::vector<double> values, int decimals) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const std::string median = Fixed(Median(values), decimals);
  if (values.size() == 1) return median;
  return median + " [" + Fixed(*low, decimals) + ".." + Fixed(*high, decimals) + "]";
}

}  // namespace bench
