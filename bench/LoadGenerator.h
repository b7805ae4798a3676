// The PMS side of the overhead benchmark: a fixed number of clients, each
// sending one request per connection, again and again, on one Asio thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct TLoadPlan {
  int Port = 0;
  std::string_view Request;   // without its NUL
  std::string_view Expected;  // the whole answer, NUL included
  int Concurrency = 1;
  std::chrono::milliseconds Warmup{500};
  std::chrono::milliseconds Duration{2000};
  int ServerPid = 0;  // when set, the server's CPU time over the window is taken
};

struct TLoadResult {
  // Requests whose connection was closed by the server inside the measured
  // window, after the expected answer.
  std::uint64_t Completed = 0;
  // Connections that ended any other way (refused, reset, wrong or missing answer).
  std::uint64_t Failed = 0;
  double Seconds = 0;
  // Connect to the answer's NUL, in ms, for each completed request.
  std::vector<double> LatencyMs;
  // The server's user and system time over the window, in seconds.
  double ServerCpuSeconds = 0;

  double RequestsPerSecond() const { return Seconds > 0 ? static_cast<double>(Completed) / Seconds : 0; }
};

TLoadResult RunLoad(const TLoadPlan& plan);

// One request on its own connection, blocking: the answer (NUL included) and
// the time from connecting to its NUL. Empty answer when the connection ended
// without one.
struct TExchange {
  std::string Answer;
  double LatencyMs = 0;
};
// `source`: the loopback address to connect from (a workstation of its own), or empty.
TExchange ExchangeOnce(int port, std::string_view request, std::chrono::milliseconds limit,
                       const std::string& source = "");

// User and system time of a process so far, threads that have ended included; -1 when unreadable.
double ProcessCpuSeconds(int pid);

// The value at quantile q (0..1) by nearest rank; sorts the values.
double Quantile(std::vector<double>& values, double q);

}  // namespace bench
