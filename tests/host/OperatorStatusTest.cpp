#include "OperatorStatusUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "GlobalUnit.h"

namespace {

class ChangeCounter : public TActivityTap {
 public:
  void Activity(const std::string&) override {}
  void StatusChanged() override { ++Changes; }
  int Changes = 0;
};

class OperatorStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOperatorStatus();
    ActivityTap = &counter;
  }
  void TearDown() override {
    ActivityTap = nullptr;
    ResetOperatorStatus();
  }
  ChangeCounter counter;
};

// Each text the status shows may come from outside: a stranger's path, a
// peer's reason, a port name. It reaches every view as one line that moves no
// cursor, and setting the same text again is no change.
TEST_F(OperatorStatusTest, EveryTextIsStoredEscaped) {
  const std::string raw = "/x\x1B[31mRED\nFORGED\xFF";
  const std::string shown = "/x\\x1B[31mRED\\nFORGED\\xFF";
  struct Case {
    const char* field;
    std::function<void()> set;
    std::function<std::string(const TOperatorStatus&)> get;
  } cases[] = {
      {"last request", [&] { SetHttpsLastRequest(raw); }, [](const TOperatorStatus& s) { return s.Https.LastRequest; }},
      {"https address", [&] { SetHttpsServerState(raw, true, "2030-01-01 00:00:00"); },
       [](const TOperatorStatus& s) { return s.Https.Address; }},
      {"encoder port", [&] { SetEncoderOpen(2, raw); }, [](const TOperatorStatus& s) { return s.Encoders[1].Port; }},
      {"encoder reason", [&] { SetEncoderNotOpen(1, "/dev/ttyUSB0", raw); },
       [](const TOperatorStatus& s) { return s.Encoders[0].Reason; }},
      {"link peer", [&] { SetFiasLinkState(TFiasLinkState::Down, raw, "x"); },
       [](const TOperatorStatus& s) { return s.FiasLink.Peer; }},
      {"link reason", [&] { SetFiasLinkState(TFiasLinkState::Down, "pms:5010", raw); },
       [](const TOperatorStatus& s) { return s.FiasLink.Reason; }},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(c.get(OperatorStatus()), shown) << c.field;
    const int changes = counter.Changes;
    c.set();
    EXPECT_EQ(counter.Changes, changes) << c.field << ": the same text again is no change";
  }
}

}  // namespace
