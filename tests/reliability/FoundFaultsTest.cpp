// Faults the fuzzers and the long runs found, each held by the smallest case
// that shows it.
#include <gtest/gtest.h>

#include <climits>

#include "DoorlockMessageHandlerUnit.h"
#include "FakeParts.h"
#include "GlobalUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"

namespace {

class FoundFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    SysOption = &sys;
    DoorlockDevice = &device;
    DoorlockRecordManager = &store;
  }
  void TearDown() override {
    SysOption = nullptr;
    DoorlockDevice = nullptr;
    DoorlockRecordManager = nullptr;
    KeepConnection = false;
  }
  void Issue(const char* copy = "0") {
    FakeConnection connection;
    TDoorlockMessageHandler().HandleMessage(
        connection, std::string("<Request type=\"IssueCard\"><a/><b>R</b><c>00</c><d>01</d><e>01</e><f/>"
                                "<g>2008-06-19</g><h>14:00</h><i>2008-06-21</i><j>12:00</j><k>") +
                        copy + "</k></Request>");
  }

  TSysOption sys{"/nonexistent/Option.ini"};
  FakeDoorlock device;
  FakeStore store;
};

// DelayMinutes is taken off check-in by negating it; the most negative value
// the file can hold has no negation in 32 bits (undefined behaviour, in
// practice the stay moved the wrong way).
TEST_F(FoundFaults, MostNegativeDelayMovesCheckInLater) {
  sys.DelayMinutes = INT32_MIN;
  Issue();
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(device.writes[0].checkIn, IncMinutes(ParseRequestDateTime("2008-06-19 14:00"), 2147483648LL));
  EXPECT_GT(device.writes[0].checkIn, ParseRequestDateTime("2008-06-19 14:00"));

  // The same for the check-in the record store keeps for a room.
  sys.UseNativeDoorlockDb = true;
  Issue();
  ASSERT_EQ(device.writes.size(), 2u);
  EXPECT_GT(device.writes[1].checkIn, IncMinutes(Now(), 2147483647LL));
}

}  // namespace
