#include "LogFileUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "GlobalUnit.h"
#include "ProgramFolderUnit.h"
#include "SysOptionUnit.h"
#include "TextCodec.h"

namespace {

std::string EntryOf(TDateTime when, std::string_view gbkText) {
  std::string entry = FormatStamp(when);
  entry += ' ';
  entry += gbkText;
  entry += "\r\n";
  return entry;
}

// The log file, opened for one entry and closed when the entry is done.
class TEntryFile {
 public:
  explicit TEntryFile(const std::string& fileName) { Open(fileName); }
  ~TEntryFile() { Close(); }
  TEntryFile(const TEntryFile&) = delete;
  TEntryFile& operator=(const TEntryFile&) = delete;

  void Open(const std::string& fileName) {
    Close();
    // Never through a link: a service run by root must not append to what
    // the folder's owner points a day's name at. Never wait either: a FIFO
    // planted under a day's name would hold the thread that logs.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd_ = open(fileName.c_str(), kFlags);
    if (fd_ < 0 && errno == ENOENT) {
      // A new day file: kProgramFileMode whatever the umask.
      fd_ = open(fileName.c_str(), kFlags | O_CREAT | O_EXCL, kProgramFileMode);
      if (fd_ >= 0) fchmod(fd_, kProgramFileMode);
      else if (errno == EEXIST) fd_ = open(fileName.c_str(), kFlags);  // another writer made it just now
    }
    struct stat st {};
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      Close();
      errno = EINVAL;  // said as "not a regular file" by whoever reports the failure
    }
    name_ = fileName;
  }
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Append(const std::string& bytes) const {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string name_;
};

// Whole days since the epoch of TDateTime for a "yyyymmdd.LOG" name; -1 for any other name.
long DayNumberOfLogName(const std::string& name) {
  if (name.size() != 12 || name.compare(8, 4, ".LOG") != 0) return -1;
  for (size_t i = 0; i < 8; ++i)
    if (name[i] < '0' || name[i] > '9') return -1;
  const int year = std::stoi(name.substr(0, 4));
  const int month = std::stoi(name.substr(4, 2));
  const int day = std::stoi(name.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
  const TDateTime date = EncodeDateTime({year, month, day});
  // A day the calendar does not have (20080231) is not one of ours.
  const TDateTimeParts back = DecodeDateTime(date);
  if (back.Year != year || back.Month != month || back.Day != day) return -1;
  return std::lround(date);
}

}  // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

TLogFile::TLogFile(std::string folder, int keepDays, TClock clock)
    : folder_(std::move(folder)), keepDays_(keepDays > 0 ? keepDays : 0), clock_(std::move(clock)) {
  FileName = FileNameAt(clock_());
}

std::string TLogFile::FormatEntry(TDateTime when, std::string_view text) {
  return EntryOf(when, Utf8ToGbk(EscapeText(text)));
}

std::string TLogFile::FileNameAt(TDateTime when) const {
  return folder_.empty() ? FileName : folder_ + FormatDayName(when) + ".LOG";
}

void TLogFile::WriteLine(std::string_view text) { WriteLines({std::string(text)}); }

void TLogFile::WriteLines(const std::vector<std::string>& texts) {
  if (SysOption != nullptr && !SysOption->WriteLog) return;
  try {
    // Converted and opened before the lock, closed after it: writers queue
    // only for the stamp and the append, which is all that keeps entries in
    // time order. With the open and close inside, a writer preempted there
    // held up every other connection (at 64 connections, twice the p99).
    std::vector<std::string> gbk;
    gbk.reserve(texts.size());
    for (const std::string& text : texts) gbk.push_back(Utf8ToGbk(EscapeText(text)));
    TEntryFile file(FileNameAt(clock_()));
    std::lock_guard lock(mutex_);
    // The time is taken under the lock so that entries stand in time order.
    const TDateTime when = clock_();
    if (!folder_.empty()) {
      const std::string day = FormatDayName(when);
      if (day != day_) {
        day_ = day;
        FileName = FileNameAt(when);
        if (keepDays_ > 0) RemoveOldDayFiles(when);
      }
      // Midnight passed between the open and the stamp.
      if (file.Name() != FileName) file.Open(FileName);
    }
    if (!file.IsOpen()) return;
    std::string entries;
    for (const std::string& text : gbk) entries += EntryOf(when, text);
    file.Append(entries);
  } catch (...) {
    // Logging must never take its caller down; the entry is lost.
  }
}

void TLogFile::RemoveOldDayFiles(TDateTime today) const {
  const long todayNumber = std::lround(std::floor(today));
  const long oldestKept = todayNumber - keepDays_;
  std::vector<std::pair<long, std::filesystem::path>> dayFiles;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const long day = DayNumberOfLogName(entry.path().filename().string());
    // Today's file is the one this entry goes to (just created): it holds no day gone by.
    if (day >= 0 && day != todayNumber && entry.is_regular_file(ec)) dayFiles.emplace_back(day, entry.path());
  }
  // Newest first: a file's index is the number of earlier day files newer
  // than it. Age alone is not enough: a clock set far ahead by mistake would
  // make every log old, and putting it right brings none back.
  std::sort(dayFiles.begin(), dayFiles.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t newer = 0; newer < dayFiles.size(); ++newer)
    if (dayFiles[newer].first < oldestKept && newer >= static_cast<std::size_t>(keepDays_))
      std::filesystem::remove(dayFiles[newer].second, ec);
}
