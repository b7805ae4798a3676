// The operation log: GBK text files in the program folder, one entry per
// call, opened and closed for every entry.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DateTimeUnit.h"

class TLogFile {
 public:
  using TClock = std::function<TDateTime()>;

  // Every entry goes to this one file.
  explicit TLogFile(std::string fileName);
  // Day files in `folder` (ending in '/'): each entry goes to "yyyymmdd.LOG"
  // named after the day the entry is stamped with, so a service that runs for
  // months gets one file a day. With keepDays > 0, the first entry of each
  // day (and of the run) removes the day files more than keepDays days older,
  // but never one that has fewer than keepDays day files newer than itself
  // (today's not counted).
  TLogFile(std::string folder, int keepDays, TClock clock = Now);

  // Appends "yyyy-mm-dd hh:nn:ss " + text + CR LF when WriteLog is set, the
  // text escaped (EscapeText): an entry is one line whatever its text holds,
  // so no text from outside can add a line that reads as ours. Never throws:
  // an entry that cannot be written is lost. Safe from any thread.
  void WriteLine(std::string_view text);
  // Entries that belong together, in one append with one stamp: no other
  // writer's entry comes between them.
  void WriteLines(const std::vector<std::string>& texts);

  // The entry bytes for a text at a given time (escaped, GBK).
  static std::string FormatEntry(TDateTime when, std::string_view text);
  // The file an entry stamped `when` goes to.
  std::string FileNameAt(TDateTime when) const;

  // The file of the last entry (of the start-up day before the first). Read
  // it only while no WriteLine runs.
  std::string FileName;

 private:
  void RemoveOldDayFiles(TDateTime today) const;

  const std::string folder_;  // empty: one fixed file
  const int keepDays_ = 0;
  const TClock clock_ = Now;
  std::string day_;  // day of the last entry, under mutex_
  std::mutex mutex_;
};
