#include "RecordTextUnit.h"

#include <chrono>
#include <cstdio>

#include "GlobalUnit.h"

namespace {

bool ReadDigits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRecordDateTime(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second, p.MilliSecond);
  return buf;
}

bool ParseRecordDateTime(std::string_view text, TDateTime& value) {
  TDateTimeParts p;
  if (!ReadDigits(text, 0, 4, p.Year) || text.size() < 10 || text[4] != '-' || !ReadDigits(text, 5, 2, p.Month) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, p.Day))
    return false;
  size_t pos = 10;
  if (pos < text.size()) {
    if ((text[pos] != ' ' && text[pos] != 'T') || !ReadDigits(text, pos + 1, 2, p.Hour) ||
        pos + 3 >= text.size() || text[pos + 3] != ':' || !ReadDigits(text, pos + 4, 2, p.Minute))
      return false;
    pos += 6;
  }
  if (pos < text.size()) {
    if (text[pos] != ':' || !ReadDigits(text, pos + 1, 2, p.Second)) return false;
    pos += 3;
  }
  if (pos < text.size()) {
    if (text[pos] != '.' || pos + 1 == text.size()) return false;
    int scale = 100;
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      p.MilliSecond += (text[i] - '0') * scale;  // digits past the millisecond are dropped
      scale /= 10;
    }
  }
  using namespace std::chrono;
  const year_month_day date{year{p.Year}, month{static_cast<unsigned>(p.Month)}, day{static_cast<unsigned>(p.Day)}};
  if (!date.ok() || p.Hour > 23 || p.Minute > 59 || p.Second > 59) return false;
  value = EncodeDateTime(p);
  return true;
}

void LogRecordStoreError(std::string_view operation, const std::string& reason) noexcept {
  try {
    WriteLine("数据库错误(" + std::string(operation) + "): " + reason);
  } catch (...) {
    // Nothing left to report with.
  }
}

std::string ContainsPattern(const std::string& part) {
  std::string pattern = "%";
  for (const char c : part) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}
