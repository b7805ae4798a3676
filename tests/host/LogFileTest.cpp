#include "LogFileUnit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "GlobalUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

TEST(LogFileFormat, EntryIsStampBlankTextCrLfInGbk) {
  const TDateTime when = EncodeDateTime({2008, 3, 2, 9, 5, 3, 999});
  EXPECT_EQ(TLogFile::FormatEntry(when, "hello"), "2008-03-02 09:05:03 hello\r\n");
  EXPECT_EQ(TLogFile::FormatEntry(when, "门锁"), "2008-03-02 09:05:03 \xC3\xC5\xCB\xF8\r\n");
  // A text with its own line breaks is written as it is; only the first line is stamped.
  EXPECT_EQ(TLogFile::FormatEntry(when, "<a>\r\n</a>"), "2008-03-02 09:05:03 <a>\r\n</a>\r\n");
  // A character GBK cannot hold does not lose the entry.
  EXPECT_EQ(TLogFile::FormatEntry(when, "x\xF0\x9F\x98\x80y"), "2008-03-02 09:05:03 x?y\r\n");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SysOption = &sys; }
  void TearDown() override { SysOption = nullptr; }
  TempDir dir;
  TSysOption sys{dir.File("Option.ini")};
};

TEST_F(LogFileTest, AppendsOneStampedEntryPerCall) {
  TLogFile log(dir.File("20080501.LOG"));
  EXPECT_FALSE(std::filesystem::exists(log.FileName));  // created with the first entry
  log.WriteLine("first");
  log.WriteLine("second");
  const std::string content = ReadAll(log.FileName);
  ASSERT_EQ(content.size(), 2 * 20 + 7 + 8);
  EXPECT_EQ(content.substr(19, 8), " first\r\n");
  EXPECT_EQ(content.substr(27 + 19), " second\r\n");
  const std::string stamp = content.substr(0, 19);
  for (size_t i : {4, 7}) EXPECT_EQ(stamp[i], '-');
  for (size_t i : {13, 16}) EXPECT_EQ(stamp[i], ':');
  EXPECT_EQ(stamp[10], ' ');
}

TEST_F(LogFileTest, SwitchedOffWritesNoFile) {
  sys.WriteLog = false;
  TLogFile log(dir.File("x.LOG"));
  log.WriteLine("nothing");
  EXPECT_FALSE(std::filesystem::exists(log.FileName));
}

TEST_F(LogFileTest, UnwritablePathIsSilent) {
  TLogFile log(dir.File("no-such-folder/x.LOG"));
  EXPECT_NO_THROW(log.WriteLine("lost"));
}

// A FIFO planted under the day's name, with no reader and with one: the entry is
// lost, but the thread that logs never waits and nothing reaches the reader.
TEST_F(LogFileTest, AFifoAtTheDayNameNeitherHoldsNorReceivesTheLog) {
  const std::string fifo = dir.File("20080501.LOG");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TLogFile log(fifo);
  auto written = std::async(std::launch::async, [&log] { log.WriteLine("no reader"); });
  const bool returned = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // frees a writer that waits
  ASSERT_GE(reader, 0);
  written.wait();
  EXPECT_TRUE(returned) << "the log waited for a reader of the FIFO";
  TLogFile again(fifo);
  again.WriteLine("a reader waits");
  char buffer[64];
  EXPECT_LE(read(reader, buffer, sizeof buffer), 0);
  close(reader);
}

TEST_F(LogFileTest, ConcurrentWritersNeitherTearNorLoseEntries) {
  TLogFile log(dir.File("x.LOG"));
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) log.WriteLine("thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  for (auto& th : threads) th.join();

  std::istringstream in(ReadAll(log.FileName));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.ends_with("\r")) << line;
    ASSERT_GT(line.size(), 20u);
    ASSERT_EQ(line[4], '-');
    ASSERT_EQ(line[19], ' ');
    seen.insert(line.substr(20, line.size() - 21));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// A service that runs past midnight: each entry lands in the file of its own day.
TEST_F(LogFileTest, EachEntryGoesToTheFileOfItsDay) {
  TDateTime now = EncodeDateTime({2008, 3, 1, 23, 59, 59});
  TLogFile log(dir.Folder(), 0, [&now] { return now; });
  log.WriteLine("before midnight");
  now = EncodeDateTime({2008, 3, 2, 0, 0, 0});
  log.WriteLine("after midnight");
  now = EncodeDateTime({2008, 3, 4, 9, 5, 3});
  log.WriteLine("two days on");

  EXPECT_EQ(ReadAll(dir.File("20080301.LOG")), "2008-03-01 23:59:59 before midnight\r\n");
  EXPECT_EQ(ReadAll(dir.File("20080302.LOG")), "2008-03-02 00:00:00 after midnight\r\n");
  EXPECT_EQ(ReadAll(dir.File("20080304.LOG")), "2008-03-04 09:05:03 two days on\r\n");
  EXPECT_EQ(log.FileName, dir.File("20080304.LOG"));
}

TEST_F(LogFileTest, KeepDaysRemovesOlderDayFilesAtTheFirstEntryOfADay) {
  const std::vector<std::string> kept{"20080228.LOG", "20080229.LOG", "20080301.LOG"};
  // Not day files of ours, whatever their age.
  const std::vector<std::string> foreign{"20080231.LOG", "2008022.LOG", "20080101.log", "20080101.LOG.bak",
                                         "notes.txt"};
  for (const auto& name : {"20070101.LOG", "20080227.LOG"}) std::ofstream(dir.File(name)) << "old";
  for (const auto& name : kept) std::ofstream(dir.File(name)) << "kept";
  for (const auto& name : foreign) std::ofstream(dir.File(name)) << "foreign";

  TDateTime now = EncodeDateTime({2008, 3, 1, 8, 0, 0});
  TLogFile log(dir.Folder(), 2, [&now] { return now; });
  log.WriteLine("first of the run");
  EXPECT_FALSE(std::filesystem::exists(dir.File("20070101.LOG")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("20080227.LOG")));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
  for (const auto& name : foreign) EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;

  // Only a new day looks again: a file that turns up meanwhile stays until then.
  std::ofstream(dir.File("20080101.LOG")) << "old";
  now = EncodeDateTime({2008, 3, 1, 23, 0, 0});
  log.WriteLine("same day");
  EXPECT_TRUE(std::filesystem::exists(dir.File("20080101.LOG")));
  now = EncodeDateTime({2008, 3, 2, 0, 0, 1});
  log.WriteLine("next day");
  EXPECT_FALSE(std::filesystem::exists(dir.File("20080101.LOG")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("20080228.LOG")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("20080229.LOG")));
  EXPECT_EQ(ReadAll(dir.File("20080301.LOG")), "kept2008-03-01 08:00:00 first of the run\r\n"
                                               "2008-03-01 23:00:00 same day\r\n");
}

// A clock set far ahead by mistake makes every day log old: age alone would
// remove them all at the first entry, and putting the clock right brings
// none back. A day log goes only while keepDays newer ones stay.
TEST_F(LogFileTest, KeepDaysNeverLeavesFewerThanKeepDaysLogs) {
  struct Case {
    const char* what;
    int keepDays;
    std::vector<std::string> existing;
    TDateTime now;
    std::set<std::string> left;  // of the existing ones
  };
  const TDateTime yearAhead = EncodeDateTime({2008, 3, 1, 8, 0, 0}) + 400;
  const std::vector<Case> cases{
      {"400 days ahead, fewer logs than kept", 3, {"20080229.LOG", "20080301.LOG"}, yearAhead,
       {"20080229.LOG", "20080301.LOG"}},
      {"400 days ahead, as many logs as kept", 3, {"20080228.LOG", "20080229.LOG", "20080301.LOG"}, yearAhead,
       {"20080228.LOG", "20080229.LOG", "20080301.LOG"}},
      // Only what has keepDays newer logs goes: what a right clock removes by the next midnight.
      {"400 days ahead, a full week", 3,
       {"20080224.LOG", "20080225.LOG", "20080226.LOG", "20080227.LOG", "20080228.LOG", "20080229.LOG",
        "20080301.LOG"},
       yearAhead, {"20080228.LOG", "20080229.LOG", "20080301.LOG"}},
      // A log dated after today (the clock was ahead once) counts as a newer one.
      {"right clock after a wrong one", 2, {"20080101.LOG", "20080228.LOG", "20090404.LOG"},
       EncodeDateTime({2008, 3, 1}), {"20080228.LOG", "20090404.LOG"}},
      // A gap of days without a run keeps the last keepDays logs however old.
      {"a long pause", 2, {"20070101.LOG", "20070102.LOG", "20070103.LOG"}, EncodeDateTime({2008, 3, 1}),
       {"20070102.LOG", "20070103.LOG"}},
  };
  for (const auto& c : cases) {
    TempDir folder;
    for (const auto& name : c.existing) std::ofstream(folder.File(name)) << "old";
    TLogFile log(folder.Folder(), c.keepDays, [&c] { return c.now; });
    log.WriteLine("first of the run");
    std::set<std::string> left;
    for (const auto& name : c.existing)
      if (std::filesystem::exists(folder.File(name))) left.insert(name);
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_TRUE(std::filesystem::exists(log.FileName)) << c.what;
  }
}

TEST_F(LogFileTest, KeepDaysZeroKeepsEveryDayFile) {
  std::ofstream(dir.File("19990101.LOG")) << "old";
  TLogFile log(dir.Folder(), 0, [] { return EncodeDateTime({2008, 3, 1}); });
  log.WriteLine("entry");
  EXPECT_TRUE(std::filesystem::exists(dir.File("19990101.LOG")));
}

}  // namespace
