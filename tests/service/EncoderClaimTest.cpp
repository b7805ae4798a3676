#include "EncoderClaimUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
