/*
 * Exercises the INI reader and writer on strings in memory, without touching the disk. Lookup and
 * editing are table-driven, each row becoming a test of its own, and integer parsing is checked in
 * plain loops. Together the tables fix two promises: names match without regard to case, and an
 * edit leaves the rest of the file byte for byte as it was.
 */
#include "IniFile.h"

#include <gtest/gtest.h>

namespace {

struct FindCase {
  // Becomes part of the test's name, so GoogleTest needs it unique within the table and made only
  // of letters, digits and underscores.
  const char* name;
  const char* content;
  const char* section;
  const char* key;
  // `std::nullopt` means the key was not found, which differs from an empty string: "K=" is found
  // and has an empty value.
  std::optional<std::string> expected;
};

class FindValueTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindValueTest, ReadsLikeAProfile) {
  const FindCase& c = GetParam();
  EXPECT_EQ(IniFile::FindValue(c.content, c.section, c.key), c.expected);
}

// CR, LF and CRLF each end a line, even mixed in one file. Only the first "=" separates key from
// value, so "K=a=b" gives "a=b". When a section appears twice, the first one answers.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindValueTest,
    ::testing::Values(
        FindCase{"Plain", "[S]\r\nK=v\r\n", "S", "K", "v"},
        FindCase{"CaseOfNames", "[doorLOCKoption]\nportname=COM3\n", "DoorlockOption", "PortName", "COM3"},
        FindCase{"Trimmed", "[S]\n  K \t=  a b  \n", "S", "K", "a b"},
        FindCase{"QuotesDropped", "[S]\nK=\"x y\"\n", "S", "K", "x y"},
        FindCase{"FirstSectionWins", "[S]\nK=1\n[S]\nK=2\n", "S", "K", "1"},
        FindCase{"KeyOfOtherSection", "[A]\nK=1\n[B]\nJ=2\n", "B", "K", std::nullopt},
        FindCase{"BeforeAnySection", "K=1\n[S]\n", "S", "K", std::nullopt},
        FindCase{"EmptyValue", "[S]\nK=\n", "S", "K", ""},
        FindCase{"NoTrailingNewline", "[S]\nK=9", "S", "K", "9"},
        FindCase{"EqualsInValue", "[S]\nK=a=b\n", "S", "K", "a=b"},
        FindCase{"MissingFile", "", "S", "K", std::nullopt},
        FindCase{"LoneCrEndsLines", "[A]\rK=1\r[S]\rK=2\rJ=3", "S", "K", "2"},
        FindCase{"MixedLineEnds", "[S]\r\nX=1\rK=2\nJ=3\r\n", "S", "K", "2"}),
    [](const auto& row) { return std::string(row.param.name); });

struct SetCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  // The whole text expected after the edit, so a stray change to spacing, comments or line ends
  // fails the row.
  const char* after;
};

class SetValueTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetValueTest, EditsOnlyWhatItMust) {
  const SetCase& c = GetParam();
  EXPECT_EQ(IniFile::SetValue(c.before, c.section, c.key, c.value), c.after);
}

// A replaced line keeps everything up to its "=": "  kEy = old " set to "new" becomes "  kEy
// =new". A new key goes before the blank lines that close its section. Added lines take the file's
// own line ending, CRLF when the file is empty, and an unterminated last line is ended first if
// something follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetValueTest,
    ::testing::Values(
        SetCase{"EmptyFile", "", "S", "K", "1", "[S]\r\nK=1\r\n"},
        SetCase{"ReplaceInPlaceKeepsSpelling", "; c\r\n[s]\r\n  kEy = old \r\nX=1\r\n", "S", "Key", "new",
                "; c\r\n[s]\r\n  kEy =new\r\nX=1\r\n"},
        SetCase{"AppendAtEndOfSection", "[A]\r\nX=1\r\n\r\n[B]\r\nY=2\r\n", "A", "K", "v",
                "[A]\r\nX=1\r\nK=v\r\n\r\n[B]\r\nY=2\r\n"},
        SetCase{"AppendToEmptySection", "[A]\n[B]\n", "a", "K", "v", "[A]\nK=v\n[B]\n"},
        SetCase{"SectionAtEndWithoutNewline", "[A]\nX=1", "A", "K", "v", "[A]\nX=1\nK=v\n"},
        SetCase{"NewSectionAfterUnterminatedLine", "[A]\r\nX=1", "B", "K", "v", "[A]\r\nX=1\r\n[B]\r\nK=v\r\n"},
        SetCase{"LfFileStaysLf", "[A]\nX=1\n", "B", "K", "v", "[A]\nX=1\n[B]\nK=v\n"},
        SetCase{"CrFileStaysCr", "[A]\rX=1\r[B]\rY=2\r", "A", "K", "v", "[A]\rX=1\rK=v\r[B]\rY=2\r"},
        SetCase{"CrFileNewSection", "[A]\rX=1\r", "B", "K", "v", "[A]\rX=1\r[B]\rK=v\r"},
        SetCase{"CrFileReplaceInPlace", "[A]\rX=1\rY=2", "A", "X", "9", "[A]\rX=9\rY=2"},
        SetCase{"SameValueKeepsItsLine", "[S]\nK = 1 \n", "S", "K", "1", "[S]\nK = 1 \n"},
        SetCase{"OnlyFirstDuplicateChanges", "[A]\nK=1\n[A]\nK=2\n", "A", "K", "3", "[A]\nK=3\n[A]\nK=2\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(IniFileParseInteger, DecimalAndHexadecimalForms) {
  // Hexadecimal is read as a 32-bit pattern, so $FFFFFFFF gives -1, while 0x100000000 needs a 33rd
  // bit and is refused. Decimal must fit the signed range: 2147483648 is one too many.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"8886", 8886},        {"0x22B6", 8886},     {"0X22b6", 8886},  {"$22B6", 8886},
      {"-5", -5},            {"+7", 7},            {" 12 ", 12},      {"88a6", std::nullopt},
      {"true", std::nullopt}, {"", std::nullopt},  {"0x", std::nullopt}, {"$FFFFFFFF", -1},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", INT32_MIN},
      {"0x100000000", std::nullopt}, {"1.5", std::nullopt},
      // Hexadecimal only when the value begins with 0x or $.
      {"-0x10", std::nullopt}, {"-$10", std::nullopt}, {"+0x10", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(IniFile::ParseInteger(text), expected) << text;
}

TEST(IniFileParseInteger, RequestFormTakesASignBeforeHexadecimal) {
  // Here the sign applies to the hexadecimal value after it: "-0x10" is 16 negated, which
  // `ParseInteger` refuses.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"-0x10", -16}, {"-$10", -16}, {"+$10", 16}, {"$10", 16}, {"-5", -5}, {"x", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(IniFile::ParseSignedInteger(text), expected) << text;
}

}  // namespace
