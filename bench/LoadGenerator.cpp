#include "LoadGenerator.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace bench {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bounds the wait for requests still in flight when the window closes.
constexpr auto kDrainLimit = 10s;
// After a failure, so that a server that is down does not spin the client.
constexpr auto kFailurePause = 10ms;

struct TRun {
  TRun(const TLoadPlan& s) : plan(s), endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(s.Port)) {
    request.assign(plan.Request);
    request.push_back('\0');
  }

  const TLoadPlan& plan;
  const tcp::endpoint endpoint;
  std::string request;
  asio::io_context context{1};
  Clock::time_point windowBegin, windowEnd;
  bool stopping = false;
  int active = 0;
  TLoadResult result;
};

// One client: connect, send, read the answer, wait for the server to close,
// start over. The server closes first, so no TIME_WAIT piles up on this side.
class TSession {
 public:
  explicit TSession(TRun& run) : run_(run), socket_(run.context), pause_(run.context) {}

  void Start() {
    if (run_.stopping) {
      --run_.active;
      return;
    }
    received_.clear();
    answeredAt_.reset();
    begin_ = Clock::now();
    socket_ = tcp::socket(run_.context);
    socket_.async_connect(run_.endpoint, [this](const asio::error_code& ec) { OnConnect(ec); });
  }

 private:
  void OnConnect(const asio::error_code& ec) {
    if (ec) return Fail();
    asio::async_write(socket_, asio::buffer(run_.request),
                      [this](const asio::error_code& wec, std::size_t) { wec ? Fail() : Read(); });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [this](const asio::error_code& ec, std::size_t n) { OnRead(ec, n); });
  }

  void OnRead(const asio::error_code& ec, std::size_t n) {
    if (!ec) {
      if (!answeredAt_ && std::find(chunk_.begin(), chunk_.begin() + static_cast<long>(n), '\0') !=
                              chunk_.begin() + static_cast<long>(n))
        answeredAt_ = Clock::now();
      received_.append(chunk_.data(), n);
      return Read();
    }
    if (ec != asio::error::eof || !answeredAt_ || received_ != run_.plan.Expected) return Fail();
    const auto end = Clock::now();
    asio::error_code ignored;
    socket_.close(ignored);
    if (end >= run_.windowBegin && end <= run_.windowEnd) {
      ++run_.result.Completed;
      run_.result.LatencyMs.push_back(Ms(*answeredAt_ - begin_));
    }
    Start();
  }

  void Fail() {
    asio::error_code ignored;
    socket_.close(ignored);
    const auto now = Clock::now();
    if (now >= run_.windowBegin && now <= run_.windowEnd) ++run_.result.Failed;
    pause_.expires_after(kFailurePause);
    pause_.async_wait([this](const asio::error_code&) { Start(); });
  }

  TRun& run_;
  tcp::socket socket_;
  asio::steady_timer pause_;
  std::array<char, 4096> chunk_{};
  std::string received_;
  Clock::time_point begin_;
  std::optional<Clock::time_point> answeredAt_;
};

}  // namespace

TLoadResult RunLoad(const TLoadPlan& plan) {
  TRun run(plan);
  std::vector<std::unique_ptr<TSession>> sessions;
  for (int i = 0; i < plan.Concurrency; ++i) sessions.push_back(std::make_unique<TSession>(run));

  const auto start = Clock::now();
  run.windowBegin = start + plan.Warmup;
  run.windowEnd = run.windowBegin + plan.Duration;
  asio::steady_timer beginTimer(run.context), windowTimer(run.context), drainTimer(run.context);
  double cpuAtBegin = 0;
  beginTimer.expires_at(run.windowBegin);
  beginTimer.async_wait([&](const asio::error_code&) {
    if (plan.ServerPid > 0) cpuAtBegin = ProcessCpuSeconds(plan.ServerPid);
  });
  windowTimer.expires_at(run.windowEnd);
  windowTimer.async_wait([&](const asio::error_code&) {
    if (plan.ServerPid > 0) run.result.ServerCpuSeconds = ProcessCpuSeconds(plan.ServerPid) - cpuAtBegin;
    run.stopping = true;
    drainTimer.expires_after(kDrainLimit);
    drainTimer.async_wait([&](const asio::error_code& ec) {
      if (!ec) run.context.stop();  // clients stuck past the limit are left behind
    });
  });
  run.active = plan.Concurrency;
  for (auto& s : sessions) s->Start();
  // Every session has stopped once only the drain timer is left: cancel it.
  while (run.context.run_one() > 0) {
    if (run.stopping && run.active == 0) drainTimer.cancel();
  }
  run.result.Failed += static_cast<std::uint64_t>(run.active);
  run.result.Seconds = std::chrono::duration<double>(plan.Duration).count();
  return std::move(run.result);
}

TExchange ExchangeOnce(int port, std::string_view request, std::chrono::milliseconds limit, const std::string& source) {
  TExchange exchange;
  asio::io_context context;
  tcp::socket socket(context);
  const auto begin = Clock::now();
  asio::error_code ec;
  if (!source.empty()) {
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address_v4(source, ec), 0), ec);
    if (ec) return exchange;
  }
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return exchange;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string frame(request);
  frame.push_back('\0');
  asio::write(socket, asio::buffer(frame), ec);
  if (ec) return exchange;
  std::array<char, 4096> chunk{};
  while (exchange.Answer.find('\0') == std::string::npos) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return {};
    exchange.Answer.append(chunk.data(), n);
  }
  exchange.LatencyMs = Ms(Clock::now() - begin);
  return exchange;
}

double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: count fields after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  // Fields 3 to 15 follow the name; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace bench
