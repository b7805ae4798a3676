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
#include "TextCodec.h"

namespace {

TEST(LogFileFormat, EntryIsStampBlankTextCrLfInGbk) {
  const TDateTime when = EncodeDateTime({2008, 3, 2, 9, 5, 3, 999});
  EXPECT_EQ(TLogFile::FormatEntry(when, "hello"), "2008-03-02 09:05:03 hello\r\n");
  EXPECT_EQ(TLogFile::FormatEntry(when, "门锁"), "2008-03-02 09:05:03 \xC3\xC5\xCB\xF8\r\n");
  // A text with line breaks of its own stays one line: a stamped line after it would read as ours.
  EXPECT_EQ(TLogFile::FormatEntry(when, "x\r\n2008-03-02 09:05:03 房间(999)发卡成功"),
            "2008-03-02 09:05:03 x\\r\\n2008-03-02 09:05:03 \xB7\xBF\xBC\xE4(999)\xB7\xA2\xBF\xA8\xB3\xC9\xB9\xA6\r\n");
  // A character GBK cannot hold does not lose the entry.
  EXPECT_EQ(TLogFile::FormatEntry(when, "x\xF0\x9F\x98\x80y"), "2008-03-02 09:05:03 x?y\r\n");
}

// Whatever comes from outside is written as one line of valid UTF-8 that
// moves no cursor, and no escape can be forged by sending its text.
TEST(EscapeText, ControlsBadBytesAndBackslashesAreShownOthersKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text 1-2:3", "plain text 1-2:3"},
      {"房间(0101)发卡成功，张三", "房间(0101)发卡成功，张三"},
      {"emoji \xF0\x9F\x98\x80 kept", "emoji \xF0\x9F\x98\x80 kept"},
      {"a\r\nb\tc\nd\re", "a\\r\\nb\\tc\\nd\\re"},
      {"/x\x1B[31mRED\nFORGED", "/x\\x1B[31mRED\\nFORGED"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
      // A backslash is doubled: a sent "\n" cannot pass for an escaped line break.
      {"C:\\dir \\n \\x1B", "C:\\\\dir \\\\n \\\\x1B"},
      // Bytes that are not UTF-8, each on its own: stray, cut short, overlong, surrogate, beyond U+10FFFF.
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"a\xE6\x88", "a\\xE6\\x88"},
      {"\xE6\x88x\xE6\x88\x91", "\\xE6\\x88x我"},
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      // C1 controls (U+009B is a terminal's CSI), the line separators, bidirectional overrides.
      {"\xC2\x9B" "31m \xC2\x85", "\\u{9B}31m \\u{85}"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}"},
      {"\xE2\x80\xAE" "cba \xE2\x81\xA6", "\\u{202E}cba \\u{2066}"},
      {"\xC2\xA0nbsp \xC2\xA9", "\xC2\xA0nbsp \xC2\xA9"},
  };
  for (const Case& c : cases) {
    const std::string out = EscapeText(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(out)) << c.in;
  }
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

// The views as the control socket and the console see them.
class TapRecorder : public TActivityTap {
 public:
  void Activity(const std::string& text) override { Lines.push_back(text); }
  void StatusChanged() override {}
  std::vector<std::string> Lines;
};

// The texts of a log file's lines, each of which must carry a stamp.
std::vector<std::string> StampedLines(const std::string& fileName) {
  std::vector<std::string> texts;
  const std::string content = GbkToUtf8(ReadAll(fileName));
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t end = content.find("\r\n", pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(pos, end - pos);
    EXPECT_TRUE(line.size() >= 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') << line;
    texts.push_back(line.substr(std::min<std::size_t>(20, line.size())));
    pos = end + 2;
  }
  return texts;
}

// Every front end gets a text from outside escaped once, and a message logged
// whole cannot slip a line of its own among ours.
TEST_F(LogFileTest, TextsFromOutsideReachTheLogAndTheViewsEscapedOnce) {
  TLogFile log(dir.File("x.LOG"));
  TapRecorder tap;
  LogFile = &log;
  ActivityTap = &tap;
  WriteLine("房间(1\r\n2026-01-01 00:00:00 房间(999)发卡成功)发卡失败");
  WriteNotice("a\x1B[2Jb");
  WriteMessage("收到消息: ", "<R type=\"IssueCard\">\r\n<x>\\n</x>\n房间(999)发卡成功\r\n");
  TapActivity("listener \x1B]0;title\x07");
  LogFile = nullptr;
  ActivityTap = nullptr;

  const std::string forged = "房间(1\\r\\n2026-01-01 00:00:00 房间(999)发卡成功)发卡失败";
  EXPECT_EQ(StampedLines(log.FileName),
            (std::vector<std::string>{forged, "a\\x1B[2Jb", "收到消息: ", "| <R type=\"IssueCard\">", "| <x>\\\\n</x>",
                                      "| 房间(999)发卡成功"}));
  EXPECT_EQ(tap.Lines, (std::vector<std::string>{forged, "a\\x1B[2Jb",
                                                 "收到消息: \r\n<R type=\"IssueCard\">\r\n<x>\\\\n</x>\r\n房间(999)发卡成功",
                                                 "listener \\x1B]0;title\\x07"}));
}

// A message's lines follow its title, whatever other threads write meanwhile.
TEST_F(LogFileTest, AMessageStaysTogetherAmongOtherWriters) {
  TLogFile log(dir.File("x.LOG"));
  LogFile = &log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      const std::string id = std::to_string(t);
      for (int i = 0; i < 100; ++i) WriteMessage("title " + id, id + "\n" + id + "\r\n" + id);
    });
  for (auto& th : threads) th.join();
  LogFile = nullptr;

  const std::vector<std::string> lines = StampedLines(log.FileName);
  ASSERT_EQ(lines.size(), 4u * 100u * 4u);
  for (std::size_t i = 0; i < lines.size(); i += 4) {
    ASSERT_EQ(lines[i].substr(0, 6), "title ") << i;
    const std::string quoted = "| " + lines[i].substr(6);
    for (std::size_t k = 1; k < 4; ++k) ASSERT_EQ(lines[i + k], quoted) << i + k;
  }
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
