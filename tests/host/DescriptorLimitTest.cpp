#include "DescriptorLimitUnit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

namespace {

TEST(DescriptorLimit, CapIsMaxConnectionsWithinTheLimitLessTheReserve) {
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::int32_t maxConnections;
    std::size_t limit;
    std::size_t cap;
  };
  const Case cases[] = {
      {1000, 1024, 832},      // 1024 - 64 - 128: the usual soft limit cannot carry the default
      {1000, 524288, 1000},   // the usual hard limit can
      {1000, 100, 24},        // 100 - 64 - 12
      {20, 100, 20},          // a smaller setting stands
      {1000, 70, 1},          // nothing to spare: still one connection
      {1000, kUnlimited, 1000},
      {0, 1024, 1},           // a setting that is no count
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConnectionCapInForce(c.maxConnections, c.limit), c.cap) << c.maxConnections << " within " << c.limit;
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit low{100, 200};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    if (RaiseOpenFileLimit() != 200 || OpenFileLimit() != 200) _exit(1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
