// Installs a day log in a temporary folder and reads its entries back as UTF-8 texts.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "GlobalUnit.h"
#include "LogFileUnit.h"
#include "TempDir.h"
#include "TextCodec.h"

// Splits a log's bytes into the texts of its entries (time stamps removed).
inline std::vector<std::string> LogEntries(const std::string& gbkBytes) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> entries;
  const std::string text = GbkToUtf8(gbkBytes);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    if (std::regex_search(line, stamp)) entries.push_back(line.substr(20));
    else if (!entries.empty()) entries.back() += "\r\n" + line;
    pos = eol + 2;
  }
  return entries;
}

// The entries of a message logged whole (WriteMessage), for the handlers' tests:
// the title, then each line of the message marked, as the log shows it.
inline std::vector<std::string> MessageEntries(const std::string& title, const std::string& message) {
  static const std::regex lineBreak("\r\n|\n|\r");
  std::vector<std::string> entries{title};
  for (std::sregex_token_iterator it(message.begin(), message.end(), lineBreak, -1), end; it != end; ++it)
    entries.push_back(kQuotedLineMark + EscapeText(it->str()));
  return entries;
}

class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : log_(dir.File("test.LOG")) { LogFile = &log_; }
  ~LogCapture() { LogFile = nullptr; }
  std::vector<std::string> Entries() const { return LogEntries(ReadAll(log_.FileName)); }
  void Clear() const { std::remove(log_.FileName.c_str()); }

 private:
  TLogFile log_;
};
