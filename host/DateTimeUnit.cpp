#include "DateTimeUnit.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr double kMsPerDay = 86400000.0;

// Days from 1899-12-30 to a civil date (proleptic Gregorian).
long long DaysFromEpoch(int y, int m, int d) {
  using namespace std::chrono;
  return (sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}} -
          sys_days{year{1899} / December / day{30}})
      .count();
}

}  // namespace

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  const long long days = DaysFromEpoch(p.Year, p.Month, p.Day);
  const double ms = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.MilliSecond;
  // Before the epoch the fraction still counts forward from midnight, as the
  // date part is negative: -1.25 is 1899-12-29 06:00.
  if (days >= 0) return static_cast<double>(days) + ms / kMsPerDay;
  return static_cast<double>(days) - ms / kMsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  using namespace std::chrono;
  // Round to the millisecond on the absolute value so that 0.5 ms errors of
  // the floating point form never show as a second too few.
  const double days = std::trunc(value);
  long long ms = std::llround(std::fabs(value - days) * kMsPerDay);
  long long whole = static_cast<long long>(days);
  if (ms >= static_cast<long long>(kMsPerDay)) {
    ms -= static_cast<long long>(kMsPerDay);
    whole += value >= 0 ? 1 : -1;
  }
  const year_month_day ymd{sys_days{year{1899} / December / day{30}} + std::chrono::days{whole}};
  TDateTimeParts p;
  p.Year = static_cast<int>(ymd.year());
  p.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.MilliSecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime ToDateTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const time_t secs = system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return EncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         static_cast<int>(ms)});
}

TDateTime Now() { return ToDateTime(std::chrono::system_clock::now()); }

TDateTime IncMinutes(TDateTime t, long long minutes) {
  return (t * 1440.0 + static_cast<double>(minutes)) / 1440.0;
}

std::string FormatStamp(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second);
  return buf;
}

std::string FormatDayName(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", p.Year, p.Month, p.Day);
  return buf;
}

std::string StampText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}
