// A mixed load on quarvel --headless with the automatic reader on: issues,
// reads, erases, malformed and oversized messages, idle connections that never
// send, peers that reset while their answer is on its way. Afterwards the
// process must still serve, hold the descriptors and threads it held before,
// not have grown, and never have put a card serial on the line twice.
// QUARVEL_SOAK_SECONDS sets the length (scripts/soak: ten minutes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <mutex>
#include <numeric>
#include <random>
#include <set>

#include "ChildProcess.h"
#include "IniFile.h"
#include "MessageFramer.h"
#include "NotificationSink.h"
#include "QuarvelProcess.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Two desks wait on the encoder (issues, reads, resets while it works), two
// keep the listener busy meanwhile with everything that needs no encoder.
constexpr int kDesks = 4;
constexpr int kIdleConnections = 40;
constexpr long kFirstCounter = 1000;
// Memory after the load may exceed the level reached once warmed up by this
// much: allocator arenas and cached thread stacks settle, a leak keeps going.
constexpr long kRssSlackKb = 3 * 1024;
constexpr double kRssSlackShare = 0.10;

enum Kind { kIssue, kRead, kErase, kMalformed, kOversized, kReset, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"issue", "read", "erase", "malformed", "oversized", "reset"};
constexpr std::array<int, kKinds> kEncoderDesk = {50, 30, 0, 0, 0, 20};
constexpr std::array<int, kKinds> kListenerDesk = {0, 0, 45, 35, 8, 12};
// Between two requests of a listener desk, so that the log stays a sensible size.
constexpr auto kListenerDeskPause = 10ms;

// Messages the interface must close without a word.
const std::vector<std::string> kMalformedMessages = {
    "not xml at all <<<",
    "\xff\xfe<Request type=\"EraseCard\"/>",                         // not UTF-8: handed on as an empty text
    "<Request type=\"IssueCard\"><a/><b>R</b><c>01</c></Request>",  // too few children
    "<Request type=\"IssueCard\"><a/><b/><c>01</c><d>02</d><e>03</e><f/><g>2024-13-45</g><h>25:00</h>"
    "<i>x</i><j/><k>0</k></Request>",                               // no such date
    "<Request type=\"IssueCard\"><a/><b/><c>0Z</c><d>02</d><e>GG</e><f/><g>2024-05-01</g><h>14:00</h>"
    "<i>2024-05-02</i><j>12:00</j><k>0</k></Request>",              // rooms that do not convert
    "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><r type=\"&b;\"/>",
    "",
    "<Request type=\"Unknown\"/>",
};

struct Tally {
  std::array<std::atomic<long>, kKinds> sent{}, ok{}, failed{}, closed{}, unanswered{};
  std::mutex mutex;
  std::vector<long> issuedCardNos;
};

std::string Deep(int levels) {
  std::string xml;
  for (int i = 0; i < levels; ++i) xml += "<a>";
  return xml;
}

void OneRequest(int port, Kind kind, bool slow, std::mt19937& random, Tally& tally) {
  ++tally.sent[kind];
  PmsConnection pms(port);
  if (!pms.Connected()) {
    ++tally.unanswered[kind];
    return;
  }
  switch (kind) {
    case kIssue:
    case kRead:
    case kErase: {
      const std::string request = kind == kIssue  ? IssueRequest(std::to_string(random() % 90 + 10), random() % 4 == 0)
                                  : kind == kRead ? "<Request type=\"ReadCard\"/>"
                                                  : "<Request type=\"EraseCard\"/>";
      pms.Send(request + std::string(1, '\0'));
      const auto answer = pms.Receive(60s);
      if (!answer) {
        ++tally.unanswered[kind];
      } else if (Element(*answer, "ResultCode") == "200") {
        ++tally.ok[kind];
        if (kind == kIssue) {
          std::lock_guard lock(tally.mutex);
          tally.issuedCardNos.push_back(std::stol(Element(*answer, "CardNo")));
        }
      } else {
        ++tally.failed[kind];
      }
      return;
    }
    case kMalformed: {
      const size_t pick = random() % (kMalformedMessages.size() + 1);
      const std::string message = pick < kMalformedMessages.size() ? kMalformedMessages[pick] : Deep(4000);
      pms.Send(message + std::string(1, '\0'));
      bool closed = false;
      if (pms.Receive(30s, &closed)) ++tally.failed[kind];  // answered what deserves no answer
      else if (closed) ++tally.closed[kind];
      else ++tally.unanswered[kind];
      return;
    }
    case kOversized: {
      // Past the message limit, without a NUL or with one far too late.
      const std::string big(TMessageFramer::kMaxMessage + 1 + random() % 200000,
                            static_cast<char>('a' + random() % 26));
      pms.Send(big + (random() % 2 ? std::string(1, '\0') : std::string()));
      if (pms.ClosedByPeer(30s)) ++tally.closed[kind];
      else ++tally.unanswered[kind];
      return;
    }
    case kReset: {
      // Gone while the answer is being made: during the encoder's exchange or just as it is written.
      pms.Send(std::string(slow ? (random() % 2 ? IssueRequest("77") : "<Request type=\"ReadCard\"/>")
                                : "<Request type=\"EraseCard\"/>") +
               std::string(1, '\0'));
      std::this_thread::sleep_for(std::chrono::milliseconds(slow ? random() % 900 : random() % 3));
      pms.Reset();
      ++tally.closed[kind];
      return;
    }
    case kKinds: break;
  }
}

// Keeps `count` connections open that never send (some send half a message
// first), each for a while, then drops it (politely or with a reset) for a new one.
void IdlePool(int port, int count, const std::atomic<bool>& stop, std::atomic<long>& opened) {
  std::mt19937 random(12345);
  struct Idle {
    PmsConnection connection;
    Clock::time_point until;
  };
  std::vector<Idle> pool;
  while (!stop) {
    const auto now = Clock::now();
    for (auto& idle : pool)
      if (idle.until <= now) random() % 2 ? idle.connection.Reset() : idle.connection.Close();
    pool.erase(std::remove_if(pool.begin(), pool.end(), [](const Idle& i) { return !i.connection.Connected(); }),
               pool.end());
    while (static_cast<int>(pool.size()) < count) {
      PmsConnection c(port);
      if (random() % 4 == 0) c.Send("<Request type=\"EraseCard\"");
      pool.push_back({std::move(c), now + std::chrono::milliseconds(1000 + random() % 9000)});
      ++opened;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The smallest of a few readings, so that a file open for an instant (a log
// entry, a notification on its way) does not count.
template <class Read>
int Settled(Read read) {
  int least = read();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    least = std::min(least, read());
  }
  return least;
}

TEST(Soak, MixedLoadLeavesNoCrashNoLeakAndNoSerialTwice) {
  const long seconds = EnvNumber("QUARVEL_SOAK_SECONDS", 20);
  TempDir dir;
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  NotificationSink pmsClient;
  {
    ChildProcess init({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("init.out"), dir.File("init.err"));
    ASSERT_EQ(init.Wait(20s), 0) << init.Err();
  }
  WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0"
                                       "\r\n[DoorlockOption]\r\nPortName=" + sim.Link() +
                                       "\r\nCurrentCardNo=" + std::to_string(kFirstCounter) +
                                       "\r\nAutoReadDoorCard=1\r\nPmsServerPort=" + std::to_string(pmsClient.Port()) +
                                       "\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
  QuarvelProcess quarvel(dir);
  const int port = WaitForReportedPort([&] { return quarvel.Err(); }, 20s);  // see Ports.h
  ASSERT_TRUE(port != 0 && WaitForListener(port, 20s)) << quarvel.Err();

  // Warm up: every path once, then the counts it settles at.
  Tally warmup;
  std::mt19937 random(static_cast<unsigned>(EnvNumber("QUARVEL_SOAK_SEED", 1)));
  for (int kind = 0; kind < kKinds; ++kind) OneRequest(port, static_cast<Kind>(kind), kind % 2, random, warmup);
  ASSERT_EQ(warmup.ok[kIssue], 1) << quarvel.Err();
  ASSERT_TRUE(pmsClient.WaitForCount(1, 10s));
  std::this_thread::sleep_for(1s);
  const int fdsBefore = Settled([&] { return quarvel.Descriptors(); });
  const int threadsBefore = Settled([&] { return quarvel.Threads(); });
  const long rssStart = quarvel.ResidentKb();

  Tally tally;
  std::atomic<bool> stop{false};
  std::atomic<long> idleOpened{0};
  std::vector<std::thread> load;
  for (int d = 0; d < kDesks; ++d) {
    load.emplace_back([&, d, seed = static_cast<unsigned>(random())] {
      std::mt19937 own(seed);
      const bool encoderDesk = d % 2 == 0;
      const auto& weights = encoderDesk ? kEncoderDesk : kListenerDesk;
      std::discrete_distribution<int> pick(weights.begin(), weights.end());
      while (!stop) {
        OneRequest(port, static_cast<Kind>(pick(own)), encoderDesk, own, tally);
        if (!encoderDesk) std::this_thread::sleep_for(kListenerDeskPause);
      }
    });
  }
  load.emplace_back(IdlePool, port, kIdleConnections, std::cref(stop), std::ref(idleOpened));

  std::vector<long> rss;
  int threadsPeak = 0;
  bool alive = true;
  const auto started = Clock::now();
  while (Clock::now() - started < std::chrono::seconds(seconds) && (alive = quarvel.Running())) {
    std::this_thread::sleep_for(500ms);
    rss.push_back(quarvel.ResidentKb());
    threadsPeak = std::max(threadsPeak, quarvel.Threads());
  }
  stop = true;
  for (auto& t : load) t.join();
  ASSERT_TRUE(alive && quarvel.Running()) << "quarvel ended under load:\n" << quarvel.Err();

  // Idle again: what was opened for the load is given back. Finished
  // connection threads are joined when the next connection arrives.
  int fdsAfter = 0, threadsAfter = 0;
  for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    EXPECT_EQ(Element(Exchange(port, "<Request type=\"EraseCard\"/>").value_or(""), "ResultCode"), "200");
    std::this_thread::sleep_for(300ms);
    fdsAfter = Settled([&] { return quarvel.Descriptors(); });
    threadsAfter = Settled([&] { return quarvel.Threads(); });
    if (fdsAfter <= fdsBefore && threadsAfter <= threadsBefore) break;
  }
  const long rssEnd = quarvel.ResidentKb();
  quarvel.Signal(SIGTERM);
  const int status = quarvel.Wait(20s);

  // Memory once warmed up: the highest reading of the load's first half.
  const size_t half = std::max<size_t>(rss.size() / 2, 1);
  const long rssWarm = *std::max_element(rss.begin(), rss.begin() + static_cast<long>(std::min(half, rss.size())));
  const long rssPeak = rss.empty() ? rssEnd : *std::max_element(rss.begin(), rss.end());

  const std::vector<long> serials = SerialsOnTheLine(sim);
  const std::set<long> distinct(serials.begin(), serials.end());
  std::set<long> cardNos;
  for (long s : serials) cardNos.insert(CardNoOfSerial(s));
  const long counter = IniFile::ParseInteger(
      IniFile::FindValue(ReadAll(dir.File("Option.ini")), "DoorlockOption", "CurrentCardNo").value_or("")).value_or(-1);

  std::printf("soak: %ld s, %d desks, %d idle connections at a time (%ld opened)\n", seconds, kDesks,
              kIdleConnections, idleOpened.load());
  std::printf("  %-10s %8s %8s %8s %8s %10s\n", "request", "sent", "200", "500", "closed", "unanswered");
  for (int k = 0; k < kKinds; ++k)
    std::printf("  %-10s %8ld %8ld %8ld %8ld %10ld\n", kKindNames[k], tally.sent[k].load(), tally.ok[k].load(),
                tally.failed[k].load(), tally.closed[k].load(), tally.unanswered[k].load());
  std::printf("  card notifications to the PMS: %zu\n", pmsClient.Messages().size());
  std::printf("  descriptors: %d before, %d after; threads: %d before, %d at most, %d after\n", fdsBefore, fdsAfter,
              threadsBefore, threadsPeak, threadsAfter);
  std::printf("  resident memory: %ld kB at start, %ld kB warmed up, %ld kB at most, %ld kB at the end%s\n", rssStart,
              rssWarm, rssPeak, rssEnd, kSanitized ? " (sanitizer build: not judged)" : "");
  std::printf("  card serials on the line: %zu, %zu distinct; counter %ld -> %ld; exit status %d\n", serials.size(),
              distinct.size(), kFirstCounter, counter, status);

  EXPECT_EQ(status, 0) << quarvel.Err();
  EXPECT_EQ(quarvel.Err().find("Sanitizer"), std::string::npos) << quarvel.Err();
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors leaked";
  EXPECT_LE(threadsAfter, threadsBefore) << "threads leaked";
  if (!kSanitized) {
    EXPECT_LE(rssEnd, rssWarm + std::max(kRssSlackKb, static_cast<long>(rssWarm * kRssSlackShare))) << "memory grew";
  }

  EXPECT_EQ(distinct.size(), serials.size()) << "a serial went on the line twice";
  if (!serials.empty()) {
    EXPECT_GE(counter, *distinct.rbegin());
  }
  for (long cardNo : tally.issuedCardNos) EXPECT_TRUE(cardNos.count(cardNo) > 0) << cardNo;
  for (const std::string& note : pmsClient.Messages()) {
    const long cardNo = std::stol(Element(note, "DoorCardNo"));
    EXPECT_TRUE(cardNos.count(cardNo) > 0) << note;
  }
  // The plain requests are all answered, and the fast one always succeeds.
  for (Kind k : {kIssue, kRead, kErase}) EXPECT_EQ(tally.unanswered[k], 0) << kKindNames[k];
  EXPECT_EQ(tally.failed[kErase], 0);
  EXPECT_EQ(tally.failed[kIssue] + tally.failed[kRead], 0) << "exchanges with the encoder failed";
  // What deserves no answer gets none, and the connection is closed.
  EXPECT_EQ(tally.failed[kMalformed], 0);
  EXPECT_EQ(tally.unanswered[kMalformed] + tally.unanswered[kOversized], 0);
}

}  // namespace
