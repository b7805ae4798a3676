#include "LogFileUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "GlobalUnit.h"
#include "SysOptionUnit.h"
#include "TextCodec.h"

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

std::string TLogFile::FormatEntry(TDateTime when, std::string_view text) {
  std::string entry = FormatStamp(when);
  entry += ' ';
  entry += Utf8ToGbk(text);
  entry += "\r\n";
  return entry;
}

void TLogFile::WriteLine(std::string_view text) {
  if (SysOption != nullptr && !SysOption->WriteLog) return;
  try {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock so that entries stand in time order.
    const std::string entry = FormatEntry(Now(), text);
    const int fd = open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    close(fd);
  } catch (...) {
    // Logging must never take its caller down; the entry is lost.
  }
}
