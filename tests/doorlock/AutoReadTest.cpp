#include "AutoReadDoorCardThreadUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "BaseDoorlockUnit.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "NotificationSink.h"
#include "SysOptionUnit.h"

namespace {

using namespace std::chrono_literals;

// Answers reads from a script: a number is a card on the encoder, -1 no card.
// When the script runs out the last answer repeats.
struct ScriptedEncoder : TBaseDoorlock {
  explicit ScriptedEncoder(std::deque<int64_t> script) : script_(std::move(script)) {}
  bool ReadCard(int64_t& CardNo) override {
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(mutex_);
    ++reads;
    const int64_t next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (next < 0) return false;
    CardNo = next;
    return true;
  }
  bool Finished() {
    std::lock_guard lock(mutex_);
    return script_.size() == 1 && reads > 0;
  }
  std::mutex mutex_;
  std::deque<int64_t> script_;
  int reads = 0;
};

class AutoReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.PmsServerPort = sink.Port();
    SysOption = &sys;
  }
  void TearDown() override {
    DoorlockDevice = nullptr;
    SysOption = nullptr;
  }
  // Runs the reader over a script and gives the card numbers it reported.
  std::vector<std::string> Run(std::deque<int64_t> script, size_t expected) {
    ScriptedEncoder encoder(std::move(script));
    {
      TAutoReadDoorCard reader;
      DoorlockDevice = &encoder;  // installed after the reader started, as at program start
      while (!encoder.Finished()) std::this_thread::sleep_for(5ms);
      sink.WaitForCount(expected, 2s);
      std::this_thread::sleep_for(50ms);  // room for a report that should not come
    }
    DoorlockDevice = nullptr;
    return sink.Messages();
  }
  static std::string Note(int64_t n) { return TAutoReadDoorCard::NotificationText(n); }

  TempDir dir;
  LogCapture log{dir};
  TSysOption sys{dir.File("Option.ini")};
  NotificationSink sink;
};

TEST_F(AutoReadTest, NotificationText) {
  EXPECT_EQ(Note(156), "<HoxaRequest><DoorCardNo>156</DoorCardNo></HoxaRequest>");
  EXPECT_EQ(Note(12345678901234), "<HoxaRequest><DoorCardNo>12345678901234</DoorCardNo></HoxaRequest>");
}

TEST_F(AutoReadTest, CardLeftOnTheEncoderIsReportedOnce) {
  EXPECT_EQ(Run({7, 7, 7, 7, 7, 7}, 1), std::vector<std::string>{Note(7)});
  const auto entries = log.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "发送读卡信息给pms:" + Note(7)), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "发送完毕!"), 1);
}

TEST_F(AutoReadTest, ComparisonRule) {
  // A then B without a failed read; A taken away and laid down again; a zero
  // card right after a reset; numbers that differ only above 32 bits.
  EXPECT_EQ(Run({10, 20, 20, -1, 20, -1, 0, 0, 5, 0x100000005LL, -1}, 5),
            (std::vector<std::string>{Note(10), Note(20), Note(20), Note(5), Note(0x100000005LL)}));
}

TEST(AutoReadPmsDown, ToldOnceThenEachCardLogsOnlyTheError) {
  TempDir dir;
  LogCapture log{dir};
  TSysOption sys{dir.File("Option.ini")};
  {
    NotificationSink probe;  // a port that is certainly closed once the probe is gone
    sys.PmsServerPort = probe.Port();
  }
  SysOption = &sys;
  ScriptedEncoder encoder({3, -1, 4, 4});
  DoorlockDevice = &encoder;
  {
    TAutoReadDoorCard reader;
    while (!encoder.Finished()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
  }
  DoorlockDevice = nullptr;
  SysOption = nullptr;
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].rfind("PMS客户端未启动或者连接不正确Cannot connect to 127.0.0.1:", 0), 0u) << entries[0];
  EXPECT_NE(entries[1].find("Connection refused"), std::string::npos);
  EXPECT_EQ(entries[1], entries[2]);
}

TEST(AutoReadPmsDown, UnresolvableHostAndStopWhileWaitingForTheDevice) {
  TempDir dir;
  LogCapture log{dir};
  TSysOption sys{dir.File("Option.ini")};
  sys.PmsServer = "no-such-host.invalid";
  SysOption = &sys;
  const auto started = std::chrono::steady_clock::now();
  { TAutoReadDoorCard reader; }  // no device ever installed: it waits, then stops at once
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  SysOption = nullptr;
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("no-such-host.invalid"), std::string::npos);
}

}  // namespace
