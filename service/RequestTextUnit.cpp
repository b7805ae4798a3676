#include "RequestTextUnit.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "CardBlockUnit.h"
#include "IniFile.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Splits on `sep` into runs of 1..maxDigits decimal digits; empty on any other form.
std::vector<int> Numbers(std::string_view text, char sep, size_t maxDigits) {
  std::vector<int> out;
  size_t pos = 0;
  while (true) {
    const size_t end = std::min(text.find(sep, pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (part.empty() || part.size() > maxDigits) return {};
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {};
      v = v * 10 + (c - '0');
    }
    out.push_back(v);
    if (end == text.size()) return out;
    pos = end + 1;
  }
}

[[noreturn]] void Invalid(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
}

}  // namespace

TDateTime ParseRequestDateTime(std::string_view text) {
  const std::string_view all = TrimBlanks(text);
  const size_t blank = all.find(' ');
  const std::string_view datePart = all.substr(0, blank);
  const std::string_view timePart = blank == std::string_view::npos ? std::string_view{} : TrimBlanks(all.substr(blank));

  const std::vector<int> d = Numbers(datePart, '-', 4);
  if (d.size() != 3) Invalid(text);
  int year = d[0];
  if (datePart.find('-') <= 2) year += year < 50 ? 2000 : 1900;  // two-digit year
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, month{static_cast<unsigned>(d[1])}, day{static_cast<unsigned>(d[2])}};
  if (!ymd.ok() || year < 1) Invalid(text);

  TDateTimeParts p{year, d[1], d[2]};
  if (!timePart.empty()) {
    std::string_view hms = timePart;
    const size_t dot = hms.find('.');
    if (dot != std::string_view::npos) {
      const std::vector<int> ms = Numbers(hms.substr(dot + 1), '\0', 3);
      if (ms.size() != 1) Invalid(text);
      p.MilliSecond = ms[0];
      hms = hms.substr(0, dot);
    }
    const std::vector<int> t = Numbers(hms, ':', 2);
    if (t.size() < 2 || t.size() > 3 || t[0] > 23 || t[1] > 59 || (t.size() == 3 && t[2] > 59)) Invalid(text);
    if (dot != std::string_view::npos && t.size() != 3) Invalid(text);
    p.Hour = t[0];
    p.Minute = t[1];
    p.Second = t.size() == 3 ? t[2] : 0;
  }
  return EncodeDateTime(p);
}

bool ParseRequestBool(std::string_view text) {
  const std::string_view t = TrimBlanks(text);
  if (const auto n = IniFile::ParseSignedInteger(t)) return *n != 0;
  if (!t.empty()) {
    const std::string s(t);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && s.find_first_of("xXnN") == std::string::npos) return v != 0.0;
  }
  auto same = [&](std::string_view word) {
    if (t.size() != word.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != word[i]) return false;
    return true;
  };
  return same("true");
}
