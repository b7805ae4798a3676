/*
 * Checks date-times held as a count of days with the time as a fraction, and the conversion of
 * text between GBK and UTF-8. Expected values are written out, so an encoder and decoder that err
 * alike still fail.
 */
#include "DateTimeUnit.h"

#include <gtest/gtest.h>

#include "TextCodec.h"

namespace {

TEST(DateTime, KnownSerialsAndRoundTrip) {
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30}), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime({2008, 5, 1}), 39569.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime({2008, 5, 1, 18, 0, 0}), 39569.75);
  // Before day zero the fraction still counts forward from midnight: day -1 at 06:00 is -1 with
  // 0.25 appended, giving -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 29, 6, 0, 0}), -1.25);
  for (const TDateTimeParts p : {TDateTimeParts{2008, 3, 2, 9, 5, 3, 0}, TDateTimeParts{2024, 2, 29, 23, 59, 59, 0},
                                 TDateTimeParts{1999, 12, 31, 0, 0, 1, 0}, TDateTimeParts{1899, 12, 29, 6, 0, 0, 0}}) {
    // The 1899 entry covers decoding of a negative serial. Milliseconds are not compared.
    const TDateTimeParts q = DecodeDateTime(EncodeDateTime(p));
    EXPECT_EQ(std::tie(q.Year, q.Month, q.Day, q.Hour, q.Minute, q.Second),
              std::tie(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second));
  }
  EXPECT_EQ(FormatStamp(EncodeDateTime({2008, 3, 2, 9, 5, 3})), "2008-03-02 09:05:03");
  EXPECT_EQ(FormatDayName(EncodeDateTime({2008, 5, 1, 23, 0, 0})), "20080501");
}

TEST(DateTime, MinutesMoveAcrossMidnight) {
  // Ten past midnight on the first, so going back 30 minutes must change the day and the month.
  const TDateTime t = EncodeDateTime({2008, 5, 1, 0, 10, 0});
  EXPECT_EQ(FormatStamp(IncMinutes(t, -30)), "2008-04-30 23:40:00");
  EXPECT_EQ(FormatStamp(IncMinutes(t, 1440)), "2008-05-02 00:10:00");
}

TEST(TextCodec, Utf8ValidationAndGbkRoundTrip) {
  // The rejected sequences are overlong forms, a surrogate, a lone continuation byte, a truncated
  // character, a code point above U+10FFFF and a byte UTF-8 never uses.
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"plain", true},         {"门锁", true},          {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},  {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false}, {"\x80", false},
      {"\xE9\x97", false},  {"\xF4\x90\x80\x80", false}, {"\xFF", false}};
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(IsValidUtf8(bytes), valid) << bytes;
  EXPECT_EQ(GbkToUtf8(Utf8ToGbk("提示：门锁接口")), "提示：门锁接口");
  // An undecodable byte turns into "?" and the text before it survives.
  EXPECT_EQ(GbkToUtf8("a\xFF"), "a?");
}

}  // namespace
