// The date-time texts of requests and of the record store, and the calendar
// arithmetic behind them. Input, NUL-separated: a request date-time text, a
// record-store date-time text, then minutes to move by (as DelayMinutes does).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CardBlockUnit.h"
#include "DateTimeUnit.h"
#include "FuzzSupport.h"
#include "RecordTextUnit.h"
#include "RequestTextUnit.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "yyyy-mm-dd hh:nn:ss" exactly, four-digit year.
bool IsStamp(const std::string& t) {
  static constexpr const char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() != sizeof kShape - 1) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (kShape[i] == 'd' ? !IsDigit(t[i]) : t[i] != kShape[i]) return false;
  return true;
}

void CheckParts(const TDateTimeParts& p) {
  using namespace std::chrono;
  const year_month_day date{year{p.Year}, month{static_cast<unsigned>(p.Month)}, day{static_cast<unsigned>(p.Day)}};
  FUZZ_CHECK(date.ok());
  FUZZ_CHECK(p.Hour >= 0 && p.Hour <= 23 && p.Minute >= 0 && p.Minute <= 59 && p.Second >= 0 && p.Second <= 59);
  FUZZ_CHECK(p.MilliSecond >= 0 && p.MilliSecond <= 999);
}

// A date-time a request can lead to, moved as the handler moves it.
void CheckMoved(TDateTime t, int32_t minutes) {
  const TDateTime moved = IncMinutes(t, minutes);
  CheckParts(DecodeDateTime(moved));
  (void)FormatStamp(moved);
  (void)FormatRecordDateTime(moved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = Fields(data, size, 2);
  const std::string tail = Tail(data, size, 2);
  FuzzedDataProvider rest(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  const int32_t minutes = rest.ConsumeIntegral<int32_t>();

  try {
    const TDateTime t = ParseRequestDateTime(f[0]);
    const TDateTimeParts p = DecodeDateTime(t);
    CheckParts(p);
    // The canonical form reads back as itself.
    if (IsStamp(f[0])) FUZZ_CHECK(FormatStamp(t) == f[0]);
    // Encoding the parts again gives the same instant.
    FUZZ_CHECK(FormatRecordDateTime(EncodeDateTime(p)) == FormatRecordDateTime(t));
    CheckMoved(t, minutes);
  } catch (const EConvertError&) {
  }

  TDateTime stored = 0;
  if (ParseRecordDateTime(f[1], stored)) {
    const TDateTimeParts p = DecodeDateTime(stored);
    CheckParts(p);
    // What the store writes it reads back unchanged.
    const std::string text = FormatRecordDateTime(stored);
    TDateTime again = 0;
    FUZZ_CHECK(ParseRecordDateTime(text, again));
    FUZZ_CHECK(FormatRecordDateTime(again) == text);
    FUZZ_CHECK(text.compare(0, 10, f[1], 0, 10) == 0);
    CheckMoved(stored, minutes);
  }
  return 0;
}
