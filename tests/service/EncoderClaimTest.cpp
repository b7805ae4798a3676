#include "EncoderClaimUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Until `done` holds or 5 s pass.
template <typename Done>
void WaitFor(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

TEST(EncoderClaim, OneKeyAtATimePerEncoderOthersFree) {
  auto first = TryClaimEncoder(101, "KR 206");
  ASSERT_TRUE(first);
  EXPECT_FALSE(TryClaimEncoder(101, "KR 207"));
  EXPECT_EQ(EncoderClaimHolder(101), "KR 206");
  EXPECT_TRUE(TryClaimEncoder(102, "KR 305"));  // another encoder runs at the same time

  TEncoderClaim moved = std::move(*first);
  first.reset();  // a moved-from claim releases nothing
  EXPECT_FALSE(TryClaimEncoder(101, "KR 207"));
  moved.Release();
  EXPECT_EQ(EncoderClaimHolder(101), "");
  EXPECT_TRUE(TryClaimEncoder(101, "KR 207"));
}

TEST(EncoderClaim, WaitersGoPmsFirstAndKeepOthersBusy) {
  auto held = TryClaimEncoder(111, "test write");
  ASSERT_TRUE(held);
  std::mutex orderMutex;
  std::vector<std::string> order;
  std::atomic<int> waiting = 0;
  const auto waiter = [&](TClaimPriority priority, std::string who) {
    return std::jthread([&, priority, who] {
      ++waiting;
      auto claim = ClaimEncoder(111, priority, who);
      std::lock_guard lock(orderMutex);
      order.push_back(claim ? who : "none");
    });
  };
  std::jthread operatorWrite = waiter(TClaimPriority::Operator, "operator");
  WaitFor([&] { return waiting == 1; });
  std::this_thread::sleep_for(50ms);
  std::jthread pms = waiter(TClaimPriority::Pms, "pms");
  WaitFor([&] { return waiting == 2; });
  std::this_thread::sleep_for(50ms);
  // Free, but a request waits: a new one is busy rather than jumping the line.
  held->Release();
  operatorWrite.join();
  pms.join();
  EXPECT_EQ(order, (std::vector<std::string>{"pms", "operator"}));
}

TEST(EncoderClaim, WaitEndsOnStopAndOnTimeout) {
  auto held = TryClaimEncoder(121, "KR");
  ASSERT_TRUE(held);
  EXPECT_FALSE(ClaimEncoder(121, TClaimPriority::Pms, "late", {}, 50ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ClaimEncoder(121, TClaimPriority::Operator, "stopped", stop.get_token()));
  held->Release();
  // A stop already requested wins even over a free encoder.
  EXPECT_FALSE(ClaimEncoderToWrite(121, TClaimPriority::Pms, "after the stop", stop.get_token()));
  EXPECT_FALSE(ClaimEncoder(121, TClaimPriority::Pms, "after the stop", stop.get_token()));
  // Nothing left waiting: the next try gets it.
  EXPECT_TRUE(TryClaimEncoder(121, "next"));
}

// A write never waits behind another write: the card on the encoder would be
// the one just made. It waits for a read, and fails when a write got there first.
TEST(EncoderClaim, AWriteWaitsForAReadButNeverBehindAnotherWrite) {
  auto key = TryClaimEncoder(131, "KR 206");
  ASSERT_TRUE(key);
  EXPECT_FALSE(ClaimEncoderToWrite(131, TClaimPriority::Pms, "XML issue", {}, 5s));
  EXPECT_TRUE(ClaimEncoder(131, TClaimPriority::Pms, "XML read", {}, 50ms) == std::nullopt);
  key->Release();

  auto read = ClaimEncoder(131, TClaimPriority::Pms, "XML read");
  ASSERT_TRUE(read);
  std::atomic<int> waiting = 0;
  std::optional<TEncoderClaim> pmsWrite, operatorWrite;
  std::jthread pms([&] {
    ++waiting;
    pmsWrite = ClaimEncoderToWrite(131, TClaimPriority::Pms, "XML issue");
    if (pmsWrite) {
      std::this_thread::sleep_for(50ms);
      pmsWrite->Release();
    }
  });
  std::jthread operatorThread([&] {
    ++waiting;
    operatorWrite = ClaimEncoderToWrite(131, TClaimPriority::Operator, "test write");
  });
  WaitFor([&] { return waiting == 2; });
  std::this_thread::sleep_for(50ms);
  read->Release();
  pms.join();
  operatorThread.join();
  EXPECT_FALSE(operatorWrite) << "the test write would have landed on the PMS's card";
  EXPECT_TRUE(TryClaimEncoder(131, "next"));

  // The XML PMS's own writes queue behind each other, as its protocol has them.
  auto first = ClaimEncoderToWrite(131, TClaimPriority::Pms, "XML issue 1");
  ASSERT_TRUE(first);
  std::jthread release([&] {
    std::this_thread::sleep_for(50ms);
    first->Release();
  });
  EXPECT_TRUE(ClaimEncoderToWrite(131, TClaimPriority::Pms, "XML issue 2", {}, 5s));
}

// What an XML PMS write meeting a claim under way does: it waits for a test
// card, a read and its own earlier write, and never for another front end's
// guest key, whose card this one would overwrite.
TEST(EncoderClaim, AnXmlPmsWriteWaitsForATestCardButNotForAnotherGuestKey) {
  struct Case {
    const char* holder;
    std::function<std::optional<TEncoderClaim>(int)> claim;
    bool waits;
  };
  const Case cases[] = {
      {"key link key", [](int e) { return TryClaimEncoder(e, "KR 206"); }, false},
      {"console test write", [](int e) { return ClaimEncoderToWrite(e, TClaimPriority::Operator, "console"); }, true},
      {"control socket test write",
       [](int e) { return ClaimEncoderToWriteAfter(e, EncoderWriteMark(e), "quarvelctl"); }, true},
      {"XML PMS write", [](int e) { return ClaimEncoderToWrite(e, TClaimPriority::Pms, "XML issue 1"); }, true},
      {"operator read", [](int e) { return ClaimEncoder(e, TClaimPriority::Operator, "read"); }, true},
  };
  int encoder = 140;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    auto held = c.claim(++encoder);
    ASSERT_TRUE(held);
    std::jthread release([&] {
      std::this_thread::sleep_for(300ms);
      held->Release();
    });
    const auto started = std::chrono::steady_clock::now();
    auto pms = ClaimEncoderToWrite(encoder, TClaimPriority::Pms, "XML issue", {}, 10s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(pms.has_value(), c.waits);
    if (c.waits)
      EXPECT_GE(took, 250ms);
    else
      EXPECT_LT(took, 250ms) << "answered at once";
  }
}

// While an XML PMS write waits for a test card, nothing else takes the
// encoder: not a key link, not the next test write of a stream, asked as the
// first one ends, which fails instead: it would land on the guest's key.
TEST(EncoderClaim, TestWritesNeverKeepAWaitingPmsWriteOut) {
  constexpr int kEncoder = 161;
  auto test = ClaimEncoderToWrite(kEncoder, TClaimPriority::Operator, "test write 1");
  ASSERT_TRUE(test);
  std::atomic<bool> asked = false;
  bool gotIt = false;
  std::jthread pms([&] {
    asked = true;
    auto claim = ClaimEncoderToWrite(kEncoder, TClaimPriority::Pms, "XML issue", {}, 10s);
    gotIt = claim.has_value();
    std::this_thread::sleep_for(100ms);
  });
  WaitFor([&] { return asked.load(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(TryClaimEncoder(kEncoder, "KR 206"));
  test->Release();
  // Whether the PMS write has the encoder yet or still waits to be woken.
  EXPECT_FALSE(ClaimEncoderToWriteAfter(kEncoder, EncoderWriteMark(kEncoder), "test write 2"))
      << "a test write would have landed on the guest's key";
  pms.join();
  EXPECT_TRUE(gotIt);
  EXPECT_TRUE(TryClaimEncoder(kEncoder, "next"));
}

// A test write that holds the encoder too long is not waited for without end:
// the XML PMS write fails after kPmsWaitForTestWrite, and leaves nothing waiting.
TEST(EncoderClaim, AnXmlPmsWriteWaitsForATestCardOnlySoLong) {
  constexpr int kEncoder = 171;
  auto test = ClaimEncoderToWrite(kEncoder, TClaimPriority::Operator, "stuck test write");
  ASSERT_TRUE(test);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ClaimEncoderToWrite(kEncoder, TClaimPriority::Pms, "XML issue", {}, 60s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kPmsWaitForTestWrite);
  EXPECT_LT(took, kPmsWaitForTestWrite + 2s);
  test->Release();
  EXPECT_TRUE(TryClaimEncoder(kEncoder, "next"));
}
