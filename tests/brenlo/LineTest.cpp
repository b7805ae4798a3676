// What an encoder line does between exchanges, on a serial line (a
// pseudo-terminal) and behind a device server alike: a late answer never
// answers the next frame, and a line that never goes quiet fails the exchange
// within its bound instead of holding the caller.
#include "brenlo.h"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "EncoderSimFixture.h"

namespace {

const Bytes kBlock = FromHex("FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01");

struct Line {
  const char* kind;
  std::unique_ptr<EncoderSim> sim;
  int32_t handle = -1;
};

class LineTest : public ::testing::Test {
 protected:
  // One encoder on a pseudo-terminal, one behind a device server.
  void SetUp() override {
    lines_[0] = {"serial", std::make_unique<EncoderSim>(dir_, "serial")};
    lines_[1] = {"device server", std::make_unique<EncoderSim>(dir_, "server", OverTcp{})};
    for (Line& line : lines_) {
      ASSERT_TRUE(line.sim->Ready()) << line.sim->Process().Err();
      line.handle = comm_open(line.sim->Link().c_str());
      ASSERT_GE(line.handle, 0) << line.kind;
    }
  }
  void TearDown() override {
    for (Line& line : lines_)
      if (line.handle >= 0) comm_close(line.handle);
  }
  void OnBoth(const std::function<void(Line&)>& job) {
    RunTogether({[&] { job(lines_[0]); }, [&] { job(lines_[1]); }});
  }

  TempDir dir_;
  Line lines_[2];
};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The encoder answers after 1 s: the first card's written-answer comes while
// the next card's frame is out, and must not pass for its answer.
TEST_F(LineTest, LateAnswerNeverAnswersTheNextFrame) {
  OnBoth([](Line& line) {
    ASSERT_TRUE(line.sim->Command("delay 1000"));
    ASSERT_TRUE(line.sim->Command("blank"));
    EXPECT_EQ(card_write(line.handle, kBlock.data(), 1), 0) << line.kind;  // answered 0x38, too late
    ASSERT_TRUE(line.sim->Command("foreign"));
    std::this_thread::sleep_for(100ms);
    const int32_t second = card_write(line.handle, kBlock.data(), 1);
    const int error = errno;
    EXPECT_EQ(second, 0) << line.kind;       // answered 0x27, too late
    EXPECT_EQ(error, ENODATA) << line.kind;  // the line is there; an answer may still come
    // With a prompt encoder again, the next frame gets its own answer, not the 0x27 that was late.
    ASSERT_TRUE(line.sim->Command("delay 50"));
    ASSERT_TRUE(line.sim->Command("blank"));
    EXPECT_EQ(card_write(line.handle, kBlock.data(), 1), BRENLO_CARD_WRITTEN) << line.kind;
    EXPECT_EQ(line.sim->Received().size(), 3u) << line.kind;
  });
}

// A whole answer of the other length (a read answered with "no card") ends
// the exchange: the next one does not wait for the longest answer delay.
TEST_F(LineTest, StatusAnswerToAReadLeavesTheLineSettled) {
  OnBoth([](Line& line) {
    std::array<uint8_t, 30> answer{};
    EXPECT_EQ(card_read(line.handle, answer.data()), 0);
    EXPECT_EQ(errno, 0) << line.kind;  // answered, with a status: nothing more to come
    ASSERT_TRUE(line.sim->Command("card 12 34 56"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(card_read(line.handle, answer.data()), -1) << line.kind;
    // Waiting out the longest answer delay would take 1.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << line.kind;
  });
}

// A line that sends without end fails the exchange at once, as a lost link,
// without spinning; once it has stopped and the port is opened again it serves.
TEST_F(LineTest, LineThatNeverGoesQuietFailsWithinItsBoundWithoutSpinning) {
  OnBoth([](Line& line) {
    ASSERT_TRUE(line.sim->Command("blank"));
    ASSERT_TRUE(line.sim->Command("flood"));
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const double cpu = ThreadCpuSeconds();
      std::array<uint8_t, 30> answer{};
      const int32_t got = card_read(line.handle, answer.data());
      const int error = errno;
      EXPECT_EQ(got, 0) << line.kind;
      EXPECT_EQ(error, EOVERFLOW) << line.kind;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << line.kind;
      EXPECT_LT(ThreadCpuSeconds() - cpu, 0.5) << line.kind;
    }
    ASSERT_TRUE(line.sim->Command("calm"));
    EXPECT_NE(comm_close(line.handle), 0);
    line.handle = comm_open(line.sim->Link().c_str());
    ASSERT_GE(line.handle, 0) << line.kind;
    EXPECT_EQ(card_write(line.handle, kBlock.data(), 1), BRENLO_CARD_WRITTEN) << line.kind;
  });
}

// A line that went away is reported as lost (errno), not as a missing answer.
TEST_F(LineTest, VanishedLineIsReportedLost) {
  OnBoth([](Line& line) {
    line.sim->Process().Send("quit");
    EXPECT_EQ(line.sim->Process().Wait(5s), 0);
    std::array<uint8_t, 30> answer{};
    const auto started = std::chrono::steady_clock::now();
    const int32_t got = card_read(line.handle, answer.data());
    const int error = errno;
    EXPECT_EQ(got, 0) << line.kind;
    EXPECT_NE(error, 0) << line.kind;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << line.kind;
  });
}

}  // namespace
