// The key link's pure parts: records, framing, room map, settings, code pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FiasOptionsUnit.h"
#include "FiasRecordUnit.h"
#include "TempDir.h"
#include "TextCodec.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(FiasRecord, ParsesFieldsInAnyOrderWithEmptyValuesAndRepeats) {
  std::string error;
  const auto r = ParseFiasRecord("KR|K#1|KC1|KTN|RN206|WS1|DA201214|DT12:00|G#16400|GN|GA201215|GD201216|TI131253|KO|", error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->Type, "KR");
  EXPECT_EQ(r->Value("RN"), "206");
  EXPECT_EQ(r->Value("DT"), "12:00");
  ASSERT_TRUE(r->Find("GN"));
  EXPECT_EQ(*r->Find("GN"), "");
  EXPECT_FALSE(r->Find("XX"));
  EXPECT_EQ(r->Fields.size(), 13u);

  const auto twice = ParseFiasRecord("KA|ASOK|ASBY|CTa b", error);  // no last '|': tolerated
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Value("AS"), "OK");
  EXPECT_EQ(twice->Value("CT"), "a b");
  EXPECT_EQ(ParseFiasRecord("LS", error)->Fields.size(), 0u);
}

TEST(FiasRecord, RefusesWhatIsNoRecord) {
  for (const std::string& bad : std::vector<std::string>{"", "K", "k1|", "KR-KC1|", "KR|K|", "KR|KC1|X|", "KR|GN\x01|"}) {
    std::string error;
    EXPECT_FALSE(ParseFiasRecord(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(FiasRecord, FormatsSoThatAValueCannotSplitTheRecord) {
  TFiasRecord r;
  r.Type = "KA";
  r.Add("AS", "OK").Add("CT", "a|b\x03" "c").Add("GN", "");
  EXPECT_EQ(FormatFiasRecord(r), "KA|ASOK|CTa b c|GN|");
  std::string error;
  const auto back = ParseFiasRecord(FormatFiasRecord(r), error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Fields, (Fields{{"AS", "OK"}, {"CT", "a b c"}, {"GN", ""}}));
}

// A record that does not read still yields what its refusal must carry.
TEST(FiasRecord, SalvagesTheWellFormedFieldsOfAnUnreadableRecord) {
  struct Case {
    std::string bytes;
    Fields fields;
  };
  for (const Case& c : std::vector<Case>{
           {"KD|KC1|WS1||", {{"KC", "1"}, {"WS", "1"}}},
           {"KD|KC1|W|", {{"KC", "1"}}},
           {"KR|KC2|KTN|RN206\r\n|WS4|G#77|DA201214|", {{"KC", "2"}, {"KT", "N"}, {"WS", "4"}, {"G#", "77"}, {"DA", "201214"}}},
           {"KZX|KC1|", {{"KC", "1"}}},
       }) {
    std::string error;
    EXPECT_FALSE(ParseFiasRecord(c.bytes, error)) << c.bytes;
    const TFiasRecord r = SalvageFiasRecord(c.bytes);
    EXPECT_EQ(r.Type, c.bytes.substr(0, 2));
    EXPECT_EQ(r.Fields, c.fields) << c.bytes;
  }
}

// With GBK, 億 is 83 7C: its trail byte is the separator. The whole character
// goes out as '?', never half of it; other values and code pages are untouched.
TEST(FiasRecord, NoEncodedValueCarriesASeparatorByte) {
  TFiasRecord r;
  r.Type = "KZ";
  r.Add("AS", "OK").Add("GN", "张億三").Add("RN", "206");
  std::vector<std::string> changed;
  EXPECT_EQ(EncodeFiasRecord(r, "GBK", &changed), "KZ|ASOK|GN\xD5\xC5?\xC8\xFD|RN206|");
  EXPECT_EQ(changed, std::vector<std::string>{"GN张億三"});
  changed.clear();
  EXPECT_EQ(EncodeFiasRecord(r, "UTF-8", &changed), FormatFiasRecord(r));
  EXPECT_TRUE(changed.empty());
}

// A GBK name ending in a lone lead byte (83) must not take the '|' after it, and
// the field after that, into one character: split first, decode each value after.
TEST(FiasRecord, ValuesAreDecodedEachOnItsOwnAfterTheSplit) {
  std::string error;
  for (const std::string& next : {std::string("GA301217"), std::string("DT18:00")}) {
    const std::string bytes = "KR|KC1|KTN|RN206|WS1|GD301220|GN\xD5\xC5\x83|" + next + "|";
    const auto raw = ParseFiasRecord(bytes, error);
    ASSERT_TRUE(raw) << error;
    const TFiasRecord r = DecodeFiasRecord(*raw, "GBK");
    EXPECT_EQ(r.Value("GN"), "张?");
    EXPECT_EQ(r.Value(next.substr(0, 2)), next.substr(2));
    EXPECT_EQ(r.Fields.size(), 7u);
    EXPECT_EQ(FiasRecordLogText(bytes, "GBK"), "KR|KC1|KTN|RN206|WS1|GD301220|GN张?|" + next + "|");
  }
}

// Control characters pass as they are: the log writer shows them, once.
TEST(FiasRecord, TheLogTextDecodesEachPieceAndKeepsControls) {
  const std::string bytes("KR|GNx\r\n2026-12-16 22:31:00 \xB7\xBF|\x7F\x00|", 34);
  EXPECT_EQ(FiasRecordLogText(bytes, "GBK"), std::string("KR|GNx\r\n2026-12-16 22:31:00 房|\x7F\0|", 35));
  EXPECT_EQ(FiasRecordLogText(bytes, "UTF-8"), std::string("KR|GNx\r\n2026-12-16 22:31:00 ??|\x7F\0|", 34));
}

// Feeds the stream in pieces of `step` bytes and collects what comes out.
std::vector<std::string> Frame(const std::string& stream, std::size_t step, std::vector<std::string>* dropped = nullptr) {
  TFiasFramer framer;
  std::vector<std::string> records;
  for (std::size_t pos = 0; pos < stream.size(); pos += step) {
    framer.Append(stream.substr(pos, step));
    std::string out;
    for (TFiasFramer::TResult r; (r = framer.Next(out)) != TFiasFramer::TResult::NeedMore;) {
      if (r == TFiasFramer::TResult::Record) records.push_back(out);
      else if (dropped) dropped->push_back(out);
    }
    EXPECT_LE(framer.Buffered(), TFiasFramer::kMaxRecord + 2);
  }
  return records;
}

TEST(FiasFramer, RecordsSplitAcrossReadsOrSeveralInOneReadComeOutWhole) {
  const std::string stream = "\x02LS|DA201214|\x03\x02KR|KC1|\x03\x02LA|\x03";
  for (std::size_t step : {1u, 2u, 5u, 13u, 100u})
    EXPECT_EQ(Frame(stream, step), (std::vector<std::string>{"LS|DA201214|", "KR|KC1|", "LA|"})) << step;
}

TEST(FiasFramer, DropsBytesOutsideFramesAndFramesThatNeverEnd) {
  std::vector<std::string> dropped;
  const std::string stream = "junk\r\n\x02LS|\x03" "\x03x\x02KR|unfinished\x02LA|\x03tail";
  EXPECT_EQ(Frame(stream, 100, &dropped), (std::vector<std::string>{"LS|", "LA|"}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"junk\r\n", "\x03x", "\x02KR|unfinished", "tail"}));

  // Longer than a record may be: dropped, and the next frame is read again.
  dropped.clear();
  const std::string big = "\x02" + std::string(TFiasFramer::kMaxRecord + 10, 'A') + "\x03\x02LA|\x03";
  EXPECT_EQ(Frame(big, 1000, &dropped), (std::vector<std::string>{"LA|"}));
  std::size_t total = 0;
  for (const auto& d : dropped) total += d.size();
  EXPECT_EQ(total, TFiasFramer::kMaxRecord + 12);
}

TEST(RoomMap, MapsListedRoomsAndConvertsTheRestByTheirDigits) {
  std::vector<std::string> problems;
  const TRoomMap map = TRoomMap::Parse(
      "# RN;building;floor;room\n"
      "A12;02;01;12\r\n"
      "\n"
      "1001;01;10;01\n"
      "bad line\n"
      "X;1;2;3A\n"
      "A12;03;01;12\n",
      problems);
  EXPECT_EQ(map.Size(), 2u);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("line 5"), std::string::npos) << problems[0];

  struct Case {
    std::string rn;
    std::optional<std::string> key;  // building + floor + room
  };
  for (const Case& c : std::vector<Case>{{"A12", "020112"},
                                         {"1001", "011001"},
                                         {"206", "000206"},
                                         {"2781", "002781"},
                                         {"7", "000007"},
                                         {"12A", std::nullopt},
                                         {"12345", std::nullopt},
                                         {"", std::nullopt},
                                         {"-206", std::nullopt},
                                         {"0", std::nullopt},  // floor 00, room 00
                                         {"00", std::nullopt},
                                         {"0000", std::nullopt},
                                         {"100", "000100"}}) {
    const auto room = map.Find(c.rn);
    EXPECT_EQ(room ? std::optional<std::string>(room->Key()) : std::nullopt, c.key) << c.rn;
  }
  const auto r206 = map.Find("206");
  EXPECT_EQ(r206->Building, "00");
  EXPECT_EQ(r206->Floor, "02");
  EXPECT_EQ(r206->Room, "06");
  // Back from the record store's room key to the PMS's room number.
  EXPECT_EQ(map.RoomNumberOf("020112"), "A12");
  EXPECT_EQ(map.RoomNumberOf("000206"), "206");
  EXPECT_EQ(map.RoomNumberOf("002781"), "2781");
  EXPECT_EQ(map.RoomNumberOf("010203"), "010203");
}

// Building 1 floor 3 and building 0 floor 13 both give the card byte 13: two
// PMS rooms open one door. Kept (connecting rooms may be meant so), but said.
TEST(RoomMap, SaysTwoRoomsThatOpenOneDoor) {
  std::vector<std::string> problems;
  const TRoomMap map = TRoomMap::Parse("A12;1;3;12\nC1;1;3;13\nB12;0;13;12\n", problems);
  EXPECT_EQ(map.Size(), 3u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "line 3 (B12;0;13;12): rooms A12 (line 1) and B12 open the same door (FF 13 12); both are kept");
  EXPECT_EQ(map.Find("B12")->Key(), "01312");
}

TEST(FiasOptions, DefaultsAndBadValues) {
  TempDir dir;
  const TFiasOptions none = LoadFiasOptions(dir.File("Option.ini"));
  EXPECT_TRUE(none.Host.empty());
  EXPECT_EQ(none.CheckOutHour, 12);
  EXPECT_EQ(none.Encoding, "UTF-8");
  EXPECT_TRUE(none.Problems.empty());

  WriteAll(dir.File("Option.ini"),
           "[FiasLink]\r\nHost=127.0.0.1\r\nPort=5010\r\nCheckOutTime=11:30\r\nEncoding=latin-1\r\nRoomMap=rooms.csv\r\n");
  const TFiasOptions set = LoadFiasOptions(dir.File("Option.ini"));
  EXPECT_EQ(set.Host, "127.0.0.1");
  EXPECT_EQ(set.Port, 5010);
  EXPECT_EQ(set.CheckOutHour, 11);
  EXPECT_EQ(set.CheckOutMinute, 30);
  EXPECT_EQ(set.Encoding, "ISO-8859-1");
  EXPECT_EQ(set.RoomMap, "rooms.csv");

  WriteAll(dir.File("Option.ini"),
           "[FiasLink]\r\nHost=pms\r\nPort=0\r\nCheckOutTime=25:00\r\nEncoding=klingon\r\nBusyWaitSeconds=-1\r\n");
  const TFiasOptions bad = LoadFiasOptions(dir.File("Option.ini"));
  EXPECT_TRUE(bad.Host.empty());  // no port: no link
  EXPECT_EQ(bad.CheckOutHour, 12);
  EXPECT_EQ(bad.Encoding, "UTF-8");
  EXPECT_EQ(bad.Problems.size(), 4u);
  // The busy wait is gone: whoever set it is told it no longer applies.
  EXPECT_NE(bad.Problems.back().find("BusyWaitSeconds is no longer read"), std::string::npos) << bad.Problems.back();
}

TEST(FiasText, CodePagesRoundTripAChineseName) {
  const std::string name = "张三丰";
  const std::string gbk = Utf8ToCodePage("GBK", name);
  EXPECT_EQ(gbk, "\xD5\xC5\xC8\xFD\xB7\xE1");
  EXPECT_EQ(CodePageToUtf8("GBK", gbk), name);
  EXPECT_EQ(CodePageToUtf8("ISO-8859-1", "M\xFCller"), "Müller");
  EXPECT_EQ(Utf8ToCodePage("ISO-8859-1", "Müller"), "M\xFCller");
  EXPECT_EQ(CodePageToUtf8("UTF-8", "a\xFF" "b"), "a?b");
}

}  // namespace
