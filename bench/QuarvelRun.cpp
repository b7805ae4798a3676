#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {

using namespace std::chrono_literals;

TQuarvelRun::TQuarvelRun(const TBenchOptions& options, const std::string& home, bool writeLog,
                         const std::string& portName, const std::string& extraDoorlock)
    : home_(home), port_(FreePort()) {
  WriteFile(home_ + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                                      "\r\nWriteLog=" + (writeLog ? "1" : "0") +
                                      "\r\n[DoorlockOption]\r\nPortName=" + portName + "\r\n" + extraDoorlock);
  child_ = std::make_unique<TChild>(std::vector<std::string>{options.Bin + "quarvel", "--headless", "--home", home_},
                                    home_ + "quarvel.out", home_ + "quarvel.err");
}

void TQuarvelRun::WaitListening(std::chrono::milliseconds limit) const {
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
