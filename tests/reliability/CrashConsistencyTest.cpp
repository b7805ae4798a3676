// kill -9 at random instants while a PMS issues cards without pause, then a
// restart, again and again: the option file must come back whole with only
// its counter moved, and no card serial may ever go on the line twice.
// QUARVEL_CRASH_KILLS sets the number of kills (scripts/soak runs 100; the
// save-only run makes ten times as many), QUARVEL_CRASH_SEED replays a run's instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "IniFile.h"
#include "OptionUnit.h"
#include "QuarvelProcess.h"
#include "SysOptionUnit.h"
#include "TextCodec.h"

namespace {

// Two PMS desks at once, so that one request is always waiting for the
// encoder while the other is in its exchange or saving the counter.
constexpr int kDesks = 2;
// One issue takes the 800 ms encoder exchange; a kill lands anywhere in the
// first two or three of them, start-up included.
constexpr int kLongestLifeMs = 2400;
constexpr long kFirstCounter = 500000;

// Written as the hotel's staff would: GBK comments, odd spacing, unknown keys,
// the counter's key also in another section, and no line end after the last
// line. Every key either option object saves is there in the form it saves it,
// so that a save changes nothing but the counter.
std::string OptionFile(int port, const std::string& encoder, long counter) {
  return Utf8ToGbk("; 酒店门锁接口 — 前台一号机\r\n"
                   "[SysOption]\r\n"
                   "Password=$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo\r\n"
                   "DoorlockPortNo=" + std::to_string(port) + "\r\n"
                   "HandPortNo=8886\r\nPolicePortNo=8885\r\nMemberPortNo=8883\r\nScanPortNo=8881\r\n"
                   "WriteLog = 1\r\n"
                   "\r\n"
                   "[DoorlockOption]\r\n"
                   "PortName = " + encoder + "   \r\n"
                   "  ; 上次发卡序号\r\n"
                   "CurrentCardNo=" + std::to_string(counter) + "\r\n"
                   "AutoReadCard=0\r\n"
                   "DelayMinutes=30\r\nDelayMinutes2=0\r\n"
                   "UseNativeDoorlockDb=0\r\nSaveDoorlockRecord=0\r\nAutoReadDoorCard=0\r\n"
                   "PmsServer=127.0.0.1\r\nPmsServerPort=9873\r\n"
                   "备注=A区 前台\r\n"
                   "\r\n"
                   "[Unrelated]\r\n"
                   "CurrentCardNo=7\r\n"
                   "Tail=no line end");
}

// The counter in the file, when the file is the original with nothing but
// that value changed (to digits); none otherwise.
std::optional<long> CounterIfOnlyItChanged(const std::string& file, int port, const std::string& encoder) {
  static const std::regex counterLine("\r\nCurrentCardNo=([0-9]+)\r\nAutoReadCard=0\r\n");
  std::smatch m;
  if (!std::regex_search(file, m, counterLine)) return std::nullopt;
  const long counter = std::stol(m[1]);
  if (file != OptionFile(port, encoder, counter)) return std::nullopt;
  return counter;
}

struct Told {
  std::mutex mutex;
  std::vector<long> cardNos;  // card numbers in "200" answers
  int answered = 0, unanswered = 0;
};

// Issues cards until told to stop; each answer is noted.
void Desk(int port, int desk, const std::atomic<bool>& stop, Told& told) {
  for (int n = 0; !stop; ++n) {
    const auto answer = Exchange(port, IssueRequest(std::to_string(desk * 10 + n % 10)), 10s);
    std::lock_guard lock(told.mutex);
    if (!answer) {
      ++told.unanswered;
      std::this_thread::sleep_for(20ms);  // the interface is down: do not spin on refused connects
      continue;
    }
    ++told.answered;
    if (Element(*answer, "ResultCode") == "200") told.cardNos.push_back(std::stol(Element(*answer, "CardNo")));
  }
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Command("blank"));
    // Port 0: each run takes a free port and names it (see Ports.h).
    WriteAll(dir.File("Option.ini"), OptionFile(0, sim.Link(), kFirstCounter));
  }

  // After each run: the file whole, the counter past every serial on the
  // line, no serial twice, every card the PMS heard of among them.
  void CheckAfterRun(const std::string& when, const Told& told) {
    const std::string file = ReadAll(dir.File("Option.ini"));
    const auto counter = CounterIfOnlyItChanged(file, 0, sim.Link());
    ASSERT_TRUE(counter.has_value()) << when << ": Option.ini is not the original with its counter moved:\n"
                                     << GbkToUtf8(file);
    const IniFile ini(dir.File("Option.ini"));
    EXPECT_EQ(ini.ReadInteger("DoorlockOption", "CurrentCardNo", -1), *counter) << when;
    EXPECT_EQ(ini.ReadString("DoorlockOption", "PortName", ""), sim.Link()) << when;
    EXPECT_EQ(ini.ReadString("Unrelated", "CurrentCardNo", ""), "7") << when;

    const std::vector<long> serials = SerialsOnTheLine(sim);
    const std::set<long> distinct(serials.begin(), serials.end());
    ASSERT_EQ(distinct.size(), serials.size()) << when << ": a serial went on the line twice";
    if (!serials.empty()) {
      EXPECT_GE(*counter, *distinct.rbegin()) << when << ": a card carries a serial past the counter";
    }
    std::multiset<long> cardNos;
    for (long s : serials) cardNos.insert(CardNoOfSerial(s));
    for (long cardNo : told.cardNos)
      EXPECT_TRUE(cardNos.count(cardNo) > 0) << when << ": card " << cardNo << " is not on the line";
    lastCounter = *counter;
  }

  TempDir dir;
  EncoderSim sim{dir, "encoder"};
  long lastCounter = kFirstCounter;
};

TEST_F(CrashConsistency, KillsWhileIssuingLoseNoSerialAndNoLine) {
  const long kills = EnvNumber("QUARVEL_CRASH_KILLS", 4);
  const unsigned seed = static_cast<unsigned>(EnvNumber("QUARVEL_CRASH_SEED", std::random_device{}()));
  std::printf("crash run: %ld kills, QUARVEL_CRASH_SEED=%u\n", kills, seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> life(0, kLongestLifeMs);

  Told told;
  int tempLeft = 0;
  const auto started = Clock::now();
  for (long k = 1; k <= kills; ++k) {
    QuarvelProcess quarvel(dir);
    const int port = WaitForReportedPort([&] { return quarvel.Err(); }, 20s);
    ASSERT_TRUE(port != 0 && WaitForListener(port, 20s)) << "run " << k << ": " << quarvel.Err();
    std::atomic<bool> stop{false};
    std::vector<std::thread> desks;
    for (int d = 0; d < kDesks; ++d) desks.emplace_back(Desk, port, d, std::cref(stop), std::ref(told));
    std::this_thread::sleep_for(std::chrono::milliseconds(life(random)));
    quarvel.Signal(SIGKILL);
    ASSERT_EQ(quarvel.Wait(10s), 128 + SIGKILL);
    stop = true;
    for (auto& desk : desks) desk.join();
    EXPECT_EQ(quarvel.Err().find("Sanitizer"), std::string::npos) << quarvel.Err();
    CheckAfterRun("after kill " + std::to_string(k), told);
    if (HasFatalFailure()) return;
    // A kill between creating the temporary file and the rename leaves it behind.
    tempLeft = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      tempLeft += entry.path().filename().string().rfind("Option.ini.tmp", 0) == 0;
  }

  // And the interface still works: a card, then an orderly stop. The first
  // exchange after a kill may meet the answer the killed run never read.
  QuarvelProcess quarvel(dir);
  const int port = WaitForReportedPort([&] { return quarvel.Err(); }, 20s);
  ASSERT_TRUE(port != 0 && WaitForListener(port, 20s)) << quarvel.Err();
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 3 && Element(answer.value_or(""), "ResultCode") != "200"; ++attempt)
    answer = Exchange(port, IssueRequest("99"));
  ASSERT_EQ(Element(answer.value_or(""), "ResultCode"), "200") << answer.value_or("no answer");
  told.cardNos.push_back(std::stol(Element(*answer, "CardNo")));
  quarvel.Signal(SIGTERM);
  EXPECT_EQ(quarvel.Wait(20s), 0) << quarvel.Err();
  CheckAfterRun("after the orderly stop", told);

  const auto serials = SerialsOnTheLine(sim);
  std::printf("crash run: %ld kills in %.1f s; %zu cards on the line, %zu answered 200, %d requests answered, "
              "%d cut off; counter %ld -> %ld; %d temporary option files left\n",
              kills, std::chrono::duration<double>(Clock::now() - started).count(), serials.size(),
              told.cardNos.size(), told.answered, told.unanswered, kFirstCounter, lastCounter, tempLeft);
}

// The same file under a much finer comb: a process that does nothing but
// save (the counter, as every card does, and the system options, as the
// window does), killed every few milliseconds. Every kill must leave the
// old or the new file, and never lose a save that had returned.
TEST(CrashConsistencyOfSaves, KilledMidSaveLeavesTheOldOrTheNewFile) {
  const long kills = 10 * EnvNumber("QUARVEL_CRASH_KILLS", 4);
  const unsigned seed = static_cast<unsigned>(EnvNumber("QUARVEL_CRASH_SEED", std::random_device{}()));
  std::printf("save crash run: %ld kills, QUARVEL_CRASH_SEED=%u\n", kills, seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> life(0, 30);
  TempDir dir;
  const std::string path = dir.File("Option.ini");
  WriteAll(path, OptionFile(8886, "/dev/ttyUSB0", kFirstCounter));
  long saved = kFirstCounter;  // the last counter a save returned for
  int tempLeft = 0;
  for (long k = 1; k <= kills; ++k) {
    int acks[2];
    ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
    const pid_t saver = fork();
    if (saver == 0) {
      close(acks[0]);
      TOption option(path);
      TSysOption sys(path);
      option.Load();
      sys.Load();
      try {
        for (int n = 0;; ++n) {
          ++option.CurrentCardNo;
          option.Save();
          const long done = static_cast<long>(option.CurrentCardNo);
          if (write(acks[1], &done, sizeof done) != sizeof done) _exit(2);
          if (n % 4 == 0) sys.Save();
        }
      } catch (...) {
        _exit(3);
      }
    }
    close(acks[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(life(random)));
    kill(saver, SIGKILL);
    int status = 0;
    waitpid(saver, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;
    for (long done = 0; read(acks[0], &done, sizeof done) == sizeof done;) saved = done;
    close(acks[0]);

    const auto counter = CounterIfOnlyItChanged(ReadAll(path), 8886, "/dev/ttyUSB0");
    ASSERT_TRUE(counter.has_value()) << "after kill " << k << ":\n" << GbkToUtf8(ReadAll(path));
    // The save under way when the kill came may have landed or not.
    ASSERT_TRUE(*counter == saved || *counter == saved + 1) << "after kill " << k << ": " << *counter << ", " << saved;
    saved = *counter;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    tempLeft += entry.path().filename().string().rfind("Option.ini.tmp", 0) == 0;
  std::printf("save crash run: %ld kills, counter %ld -> %ld; %d temporary option files left\n", kills, kFirstCounter,
              saved, tempLeft);
}

}  // namespace
