/*
 * Pins down how text from a request becomes a date or a flag. The two parsers treat bad input
 * differently: a date that cannot be read throws `EConvertError`, while an unknown flag word
 * counts as false.
 */
#include "RequestTextUnit.h"

#include <gtest/gtest.h>

#include "CardBlockUnit.h"

namespace {

TEST(RequestText, DateTimesInTheProgramFormats) {
  // Missing seconds or a missing time become zero, and extra spaces are accepted. A fraction is
  // cut, not rounded: 23:59:59.999 stays on February 29.
  const std::pair<const char*, const char*> good[] = {
      {"2008-06-19 14:30:00", "2008-06-19 14:30:00"}, {"2008-06-19 14:30", "2008-06-19 14:30:00"},
      {"2008-6-9 4:05:07", "2008-06-09 04:05:07"},     {" 2008-06-19  14:30 ", "2008-06-19 14:30:00"},
      {"2008-06-19 ", "2008-06-19 00:00:00"},          {"2024-02-29 23:59:59.999", "2024-02-29 23:59:59"},
      {"08-06-19 14:30", "2008-06-19 14:30:00"}};
  for (const auto& [text, expected] : good) EXPECT_EQ(FormatStamp(ParseRequestDateTime(text)), expected) << text;

  // Calendar and clock ranges are enforced: 2023 has no February 29, and 24:00 is not taken as the
  // next midnight.
  const char* bad[] = {"",          "2008/06/19 14:30", "2008-13-01 00:00", "2023-02-29 10:00", "2008-06-19 24:00",
                       "2008-06-19 14:60", "2008-06-19 14", "19-06-2008x", "2008-06-19 14:30:00 PM", "abc"};
  for (const char* text : bad) EXPECT_THROW(ParseRequestDateTime(text), EConvertError) << text;
}

TEST(RequestText, BooleanFlags) {
  // Numbers are true unless zero, so "-3" and "2.5" are true and "0.0" is false.
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"0", false},    {"-3", true},   {"TRUE", true},
                                                {"true", true},  {"False", false}, {"yes", false}, {"", false},
                                                {" 1 ", true},   {"0.0", false},   {"2.5", true}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseRequestBool(text), expected) << text;
}

}  // namespace
