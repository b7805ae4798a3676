#include "LogFileUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "GlobalUnit.h"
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
  explicit TEntryFile(const std::string& fileName)
      : fd_(open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~TEntryFile() {
    if (fd_ >= 0) close(fd_);
  }
  TEntryFile(const TEntryFile&) = delete;
  TEntryFile& operator=(const TEntryFile&) = delete;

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
  const int fd_;
};

}  // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

std::string TLogFile::FormatEntry(TDateTime when, std::string_view text) { return EntryOf(when, Utf8ToGbk(text)); }

void TLogFile::WriteLine(std::string_view text) {
  if (SysOption != nullptr && !SysOption->WriteLog) return;
  try {
    // Converted and opened before the lock, closed after it: writers queue
    // only for the stamp and the append, which is all that keeps entries in
    // time order. With the open and close inside, a writer preempted there
    // held up every other connection (at 64 connections, twice the p99).
    const std::string gbk = Utf8ToGbk(text);
    const TEntryFile file(FileName);
    if (!file.IsOpen()) return;
    std::lock_guard lock(mutex_);
    // The time is taken under the lock so that entries stand in time order.
    file.Append(EntryOf(Now(), gbk));
  } catch (...) {
    // Logging must never take its caller down; the entry is lost.
  }
}
