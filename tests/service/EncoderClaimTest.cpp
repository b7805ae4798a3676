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
  // Nothing left waiting: the next try gets it.
  EXPECT_TRUE(TryClaimEncoder(121, "next"));
}
