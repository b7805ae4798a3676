// Card issue latency through encoder-sim: what quarvel adds to the driver's
// fixed 800 ms wait, and twenty issues at once, each in its own exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

constexpr double kProtocolWaitMs = 800;
constexpr double kMaxOverheadMs = 10;
// Well inside the driver's wait, as a real encoder answers.
constexpr const char* kEncoderDelayMs = "50";
constexpr int kConcurrentIssues = 20;
// Twenty exchanges one after the other take 16 s; leave room for a busy machine.
constexpr auto kConcurrentLimit = 60s;
// A write request frame carries the card block from byte 2; the block's serial bytes are 13 to 15.
constexpr std::size_t kSerialInFrame = 2 + 13;

bool Answered(const TExchange& e) { return e.Answer.find("<ResultCode>200</ResultCode>") != std::string::npos; }

// The encoder's trace lines "rx XX XX ...": one per request frame received.
std::vector<std::string> ReceivedFrames(const std::string& traceFile) {
  std::vector<std::string> frames;
  std::istringstream in(ReadFile(traceFile));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("rx ", 0) == 0) frames.push_back(line.substr(3));
  return frames;
}

std::string SerialOf(const std::string& frameHex) {
  std::istringstream in(frameHex);
  std::vector<std::string> bytes{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  if (bytes.size() < kSerialInFrame + 3) return "?";
  return bytes[kSerialInFrame] + bytes[kSerialInFrame + 1] + bytes[kSerialInFrame + 2];
}

long CurrentCardNo(const std::string& home) {
  std::istringstream in(ReadFile(home + "Option.ini"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("CurrentCardNo=", 0) == 0) return std::stol(line.substr(14));
  return 1;  // the default while the key is absent
}

void WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > deadline) throw std::runtime_error("encoder-sim did not create " + path);
    std::this_thread::sleep_for(10ms);
  }
}

void WaitForOutput(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadFile(file).find(text) == std::string::npos) {
    if (Clock::now() > deadline) throw std::runtime_error("no \"" + text + "\" in " + file);
    std::this_thread::sleep_for(10ms);
  }
}

// Issue requests one after the other, taking `requests` in turn; what each
// took over the protocol wait.
std::vector<double> SequentialOverhead(int port, int count, const std::vector<std::string_view>& requests,
                                       TReport& report, const std::string& who) {
  std::vector<double> overhead;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const TExchange e = ExchangeOnce(port, std::string(requests[static_cast<std::size_t>(i) % requests.size()]), 10s);
    if (Answered(e)) overhead.push_back(e.LatencyMs - kProtocolWaitMs);
    else ++failed;
  }
  if (failed > 0)
    report.Note(std::to_string(failed) + " sequential issue requests" + who + " were not answered with 200");
  return overhead;
}

void AddOverheadRow(const std::string& measure, const std::vector<double>& overhead, int issues, TReport& report) {
  TRow latency{measure, Spread(overhead, 1), "", "", "<= " + Fixed(kMaxOverheadMs, 0), TVerdict::Missed};
  if (overhead.size() == static_cast<std::size_t>(issues) && Median(overhead) <= kMaxOverheadMs)
    latency.Verdict = TVerdict::Met;
  report.Add(latency);
}

// The same with the record store in use (UseNativeDoorlockDb and
// SaveDoorlockRecord): first cards and copies in turn, on Client.db and, when
// this runs inside a PostgreSQL cluster (PGHOST set, as under pg_virtualenv),
// on that server.
void MeasureStores(const TBenchOptions& options, const TScratch& scratch, const std::string& link, TReport& report) {
  struct TStore {
    const char* name;
    std::string recordStore;
  };
  std::vector<TStore> stores{{"SQLite", ""}};
  if (std::getenv("PGHOST") != nullptr) stores.push_back({"PostgreSQL", "dbname=postgres application_name=bench"});
  else report.Note("the PostgreSQL store was not measured: run inside a cluster (scripts/bench uses pg_virtualenv)");
  for (const TStore& store : stores) {
    const std::string home = scratch.Folder(std::string("issue-") + store.name);
    const std::string extra = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRecordStore=" + store.recordStore + "\r\n";
    WriteFile(home + "Option.ini", "[DoorlockOption]\r\n" + extra);
    {
      // Creates the tables; a cluster that has them from an earlier run is fine too.
      TChild init({options.Bin + "quarvel", "--init-db", "--home", home}, home + "init.out", home + "init.err");
      if (const int status = init.Stop(0, 20s); status != 0 && status != 1)
        report.Note(std::string("quarvel --init-db for the ") + store.name + " store: status " + std::to_string(status) +
                    ": " + ReadFile(home + "init.err"));
    }
    TQuarvelRun quarvel(options, home, true, link, extra);
    quarvel.WaitListening(5s);
    const std::string who = std::string(" (") + store.name + " store)";
    const auto overhead =
        SequentialOverhead(quarvel.Port(), options.Issues, {kIssueRequest, kCopyRequest}, report, who);
    AddOverheadRow("issue ms over 800, " + std::string(store.name) + " store (median of " +
                       std::to_string(options.Issues) + ")",
                   overhead, options.Issues, report);
    if (const int status = quarvel.Stop(); status != 0)
      report.Note("quarvel" + who + " exited with status " + std::to_string(status));
  }
}

// The PostgreSQL store on a server that takes connections and never answers
// (a firewall that drops packets): a listening socket that nobody accepts on.
// Every card is measured, the first apart: it may meet the one connect_timeout
// that finds the server away.
void MeasureAwayStore(const TBenchOptions& options, const TScratch& scratch, const std::string& link,
                      double noStoreMedian, TReport& report) {
  const int tarpit = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (tarpit < 0 || bind(tarpit, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(tarpit, 64) != 0 ||
      getsockname(tarpit, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    report.Note("the store that never answers was not measured: no listening socket");
    if (tarpit >= 0) close(tarpit);
    return;
  }
  const std::string home = scratch.Folder("issue-away");
  const std::string extra = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRecordStore=host=127.0.0.1 port=" +
                            std::to_string(ntohs(addr.sin_port)) + " dbname=hotel user=desk\r\n";
  {
    TQuarvelRun quarvel(options, home, true, link, extra);
    // Start-up waits out one connect_timeout (3 s) on the store.
    quarvel.WaitListening(20s);
    std::vector<double> overhead =
        SequentialOverhead(quarvel.Port(), options.Issues + 1, {kIssueRequest, kCopyRequest}, report,
                           " (PostgreSQL store away)");
    if (const int status = quarvel.Stop(); status != 0)
      report.Note("quarvel (PostgreSQL store away) exited with status " + std::to_string(status));
    if (overhead.size() == static_cast<std::size_t>(options.Issues) + 1) {
      const double first = overhead.front();
      overhead.erase(overhead.begin());
      const double worst = *std::max_element(overhead.begin(), overhead.end());
      const double limit = noStoreMedian + 100;
      report.Add({"issue ms over 800, PostgreSQL store away (cards 2 to " + std::to_string(options.Issues + 1) +
                      ": median, worst; first card " + Fixed(first, 1) + ")",
                  Fixed(Median(overhead), 1) + ", " + Fixed(worst, 1), "", "",
                  "worst <= " + Fixed(limit, 1) + " (no store + 100)",
                  worst <= limit ? TVerdict::Met : TVerdict::Missed});
    } else {
      report.Add({"issue ms over 800, PostgreSQL store away", "not every card answered", "", "", "", TVerdict::Missed});
    }
  }
  close(tarpit);
}

}  // namespace

void RunIssueLatency(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string home = scratch.Folder("issue");
  const std::string link = home + "encoder", trace = home + "encoder.trace";
  TChild encoder({options.Bin + "encoder-sim", "--link", link, "--delay", kEncoderDelayMs, "--trace", trace},
                 home + "encoder.out", home + "encoder.err");
  WaitForFile(link, 5s);
  // A card stays on the encoder once written, so one blank card serves every issue.
  encoder.Send("blank");
  WaitForOutput(home + "encoder.out", "ok blank", 5s);

  MeasureStores(options, scratch, link, report);

  TQuarvelRun quarvel(options, home, true, link);
  quarvel.WaitListening(5s);
  const std::vector<double> overhead = SequentialOverhead(quarvel.Port(), options.Issues, {kIssueRequest}, report, "");
  AddOverheadRow("issue ms over 800 (median of " + std::to_string(options.Issues) + ")", overhead, options.Issues,
                 report);

  const std::size_t framesBefore = ReceivedFrames(trace).size();
  const long counterBefore = CurrentCardNo(home);
  std::vector<TExchange> answers(kConcurrentIssues);
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (auto& answer : answers)
      clients.emplace_back([&answer, port = quarvel.Port()] {
        answer = ExchangeOnce(port, kIssueRequest, kConcurrentLimit);
      });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::vector<std::string> frames = ReceivedFrames(trace);
  std::set<std::string> serials;
  for (std::size_t i = framesBefore; i < frames.size(); ++i) serials.insert(SerialOf(frames[i]));
  const auto answered = std::count_if(answers.begin(), answers.end(), Answered);
  const std::size_t exchanges = frames.size() - framesBefore;
  const long drawn = CurrentCardNo(home) - counterBefore;

  const std::string n = std::to_string(kConcurrentIssues);
  TRow burst{n + " concurrent issues",
             std::to_string(answered) + "/" + n + " answered, " + std::to_string(exchanges) + " exchanges, " +
                 std::to_string(serials.size()) + " serials, " + Fixed(seconds, 1) + " s",
             "", "", "all answered, " + n + " exchanges", TVerdict::Missed};
  if (answered == kConcurrentIssues && exchanges == static_cast<std::size_t>(kConcurrentIssues) &&
      serials.size() == static_cast<std::size_t>(kConcurrentIssues) && drawn == kConcurrentIssues)
    burst.Verdict = TVerdict::Met;
  else
    report.Note("concurrent issues: counter advanced by " + std::to_string(drawn));
  report.Add(burst);

  if (const int status = quarvel.Stop(); status != 0)
    report.Note("quarvel (issue run) exited with status " + std::to_string(status));

  if (!overhead.empty()) MeasureAwayStore(options, scratch, link, Median(overhead), report);
}

}  // namespace bench
