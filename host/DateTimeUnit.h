// Date-times as days since 1899-12-30 with the time of day as the fraction, in local time.
#pragma once

#include <chrono>
#include <string>

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

TDateTime EncodeDateTime(const TDateTimeParts& parts);
TDateTimeParts DecodeDateTime(TDateTime value);
TDateTime ToDateTime(std::chrono::system_clock::time_point when);  // local time
TDateTime Now();
// t moved by n minutes: (t * 1440 + n) / 1440.
TDateTime IncMinutes(TDateTime t, long long minutes);
// "yyyy-mm-dd hh:nn:ss"
std::string FormatStamp(TDateTime value);
// The same of a clock time, in local time, to the second.
std::string StampText(std::chrono::system_clock::time_point when);
// "yyyymmdd"
std::string FormatDayName(TDateTime value);
