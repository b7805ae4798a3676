#include "LogFileUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
