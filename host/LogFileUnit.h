// The operation log: one GBK text file per start-up day, one entry per call,
// opened and closed for every entry.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "DateTimeUnit.h"

class TLogFile {
 public:
  explicit TLogFile(std::string fileName);

  // Appends "yyyy-mm-dd hh:nn:ss " + text + CR LF when WriteLog is set. Never
  // throws: an entry that cannot be written is lost. Safe from any thread.
  void WriteLine(std::string_view text);

  // The entry bytes for a text at a given time (GBK).
  static std::string FormatEntry(TDateTime when, std::string_view text);

  std::string FileName;

 private:
  std::mutex mutex_;
};
