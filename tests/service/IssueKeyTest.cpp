// The check-in a key goes onto the card with: a new key takes a minute of its
// own after the room's kept keys, a duplicate the stay's first, a key for a
// later stay its start; a key that ends before it opens is never sent.
#include "IssueCardUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "CardOutcomeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

// Writes every card it is given, with serials 1, 2, ..., as the encoder-backed door lock reports them.
class TRecordingDoorlock : public TBaseDoorlock {
 public:
  bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                 TDateTime CheckInDate, TDateTime, TDateTime, TDateTime, bool, int64_t& CardNo) override {
    checkIns.push_back(CheckInDate);
    CardNo = static_cast<int64_t>(checkIns.size());
    LastCardResult() = {answer, 0, "00000" + std::to_string(checkIns.size())};
    return answer == TCardOutcome::Done;
  }
  std::vector<TDateTime> checkIns;
  TCardOutcome answer = TCardOutcome::Done;
};

long long Minutes(TDateTime t) { return std::llround(CardMinute(t) * 1440.0); }

class IssueKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string message;
    ASSERT_EQ(CreateRecordDatabase(dir.Folder(), message), 0) << message;
    sys.UseNativeDoorlockDb = true;
    sys.SaveDoorlockRecord = true;
    SysOption = &sys;
    DoorlockRecordManager = &store;
    DoorlockDevice = &door;
  }
  void TearDown() override {
    DoorlockDevice = nullptr;
    DoorlockRecordManager = nullptr;
    SysOption = nullptr;
  }
  TIssueCard Card(bool copy = false) {
    TIssueCard c;
    c.RoomBuildingCode = "00";
    c.RoomFloorCode = "02";
    c.RoomNo = "06";
    c.CheckIn = Now() - 1;
    c.CheckOut = Now() + 2;
    c.IsCopy = copy;
    c.KeepsFutureStart = true;
    return c;
  }
  TIssueOutcome Issue(const TIssueCard& c) {
    int64_t cardNo = 0;
    return IssueKey(c, cardNo);
  }

  TempDir dir;
  LogCapture log{dir};
  TSysOption sys{dir.File("Option.ini")};
  TDoorlockRecordManager store{RecordDatabasePath(dir.Folder())};
  TRecordingDoorlock door;
};

TEST_F(IssueKeyTest, EachNewKeyOfARoomTakesAMinuteOfItsOwnAndADuplicateTheLatest) {
  // Three new keys within a second or two: each a minute after the one before.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Issue(Card()).Earlier, TEarlierKeys::Ended);
  ASSERT_EQ(door.checkIns.size(), 3u);
  EXPECT_GE(Minutes(door.checkIns[0]), Minutes(Now()) - 1);
  EXPECT_GT(Minutes(door.checkIns[1]), Minutes(door.checkIns[0]));
  EXPECT_GT(Minutes(door.checkIns[2]), Minutes(door.checkIns[1]));
  const TIssueOutcome copy = Issue(Card(true));
  EXPECT_EQ(Minutes(copy.CheckIn), Minutes(door.checkIns[2]));
  // Another room is not held up by this one's keys.
  TIssueCard other = Card();
  other.RoomNo = "07";
  EXPECT_EQ(Minutes(Issue(other).CheckIn), Minutes(Now()));

  // A key whose answer was lost counts: the card may hold it.
  door.answer = TCardOutcome::NoAnswer;
  const TIssueOutcome lost = Issue(Card());
  EXPECT_FALSE(lost.Written);
  door.answer = TCardOutcome::Done;
  EXPECT_GT(Minutes(Issue(Card()).CheckIn), Minutes(lost.CheckIn));
}

TEST_F(IssueKeyTest, AStayThatStartsLaterOpensAtItsStartAndIsNotEndedByTodaysKey) {
  TIssueCard advance = Card();
  advance.CheckIn = CardMinute(Now() + 1);
  EXPECT_EQ(Minutes(Issue(advance).CheckIn), Minutes(advance.CheckIn));
  // The XML path keeps its rule: a first card opens from now.
  advance.KeepsFutureStart = false;
  EXPECT_EQ(Minutes(Issue(advance).CheckIn), Minutes(Now()));
  const TIssueOutcome today = Issue(Card());
  EXPECT_LT(Minutes(today.CheckIn), Minutes(advance.CheckIn));
  EXPECT_EQ(Minutes(today.LaterKeyFrom), Minutes(advance.CheckIn));
}

// Keys of two stays of one room: the guest in it (R1) and the next one (R2),
// whose keys are made in advance. Each stay's copies open beside its own
// keys; a new key ends every key that opens before it, and names one that opens later.
TEST_F(IssueKeyTest, AStaysCopiesAndNewKeysFollowItsOwnKeysNotAnotherStays) {
  const auto stay = [&](const char* id, TDateTime start, bool copy) {
    TIssueCard c = Card(copy);
    c.RegisterId = id;
    c.CheckIn = start;
    return c;
  };
  const TDateTime tomorrow = CardMinute(Now() + 1);
  const TIssueOutcome r1 = Issue(stay("R1", Now() - 1, false));
  // A copy asked for a stay that has no key yet and starts tomorrow opens tomorrow.
  const TIssueOutcome r2 = Issue(stay("R2", tomorrow, true));
  EXPECT_EQ(Minutes(r2.CheckIn), Minutes(tomorrow));
  EXPECT_TRUE(r2.CopyStartsItsStay);  // and the answer says so
  // The guest in the room gets copies of today's key, by its stay or by the room (the XML path).
  EXPECT_EQ(Minutes(Issue(stay("R1", Now() - 1, true)).CheckIn), Minutes(r1.CheckIn));
  TIssueCard xmlCopy = Card(true);
  xmlCopy.KeepsFutureStart = false;
  EXPECT_EQ(Minutes(Issue(xmlCopy).CheckIn), Minutes(r1.CheckIn));
  // R1's lost card ends; R2's key made in advance stays, and is said to.
  const TIssueOutcome lost = Issue(stay("R1", Now() - 1, false));
  EXPECT_GT(Minutes(lost.CheckIn), Minutes(r1.CheckIn));
  EXPECT_EQ(Minutes(lost.LaterKeyFrom), Minutes(tomorrow));
  // Keys of R1 made until no minute is left before a key of R3 made in advance: the one that
  // passes it says that it ends it, and the ones before did not.
  const TIssueOutcome soon = Issue(stay("R3", CardMinute(Now()) + 3.0 / 1440, false));
  std::vector<TIssueOutcome> r1Keys;
  for (int i = 0; i < 4; ++i) r1Keys.push_back(Issue(stay("R1", Now() - 1, false)));
  int ending = 0;
  for (const TIssueOutcome& k : r1Keys) {
    if (Minutes(k.CheckIn) < Minutes(soon.CheckIn)) {
      EXPECT_EQ(k.EndsAdvanceKeyFrom, 0);
    }
    if (k.EndsAdvanceKeyFrom != 0) {
      ++ending;
      EXPECT_EQ(Minutes(k.EndsAdvanceKeyFrom), Minutes(soon.CheckIn));
      EXPECT_GT(Minutes(k.CheckIn), Minutes(soon.CheckIn));
    }
  }
  EXPECT_EQ(ending, 1);
  // R2 comes twenty minutes early: the new key opens then, and says that the one made in advance is not ended.
  const TIssueOutcome early = Issue(stay("R2", tomorrow - 20.0 / 1440, false));
  EXPECT_EQ(Minutes(early.CheckIn), Minutes(tomorrow) - 20);
  EXPECT_EQ(Minutes(early.LaterKeyFrom), Minutes(tomorrow));
}

TEST_F(IssueKeyTest, AKeyThatEndsBeforeItOpensIsNeverSent) {
  const struct {
    const char* name;
    TDateTime start, end;
  } cases[] = {
      {"ends within this minute", Now() - 1, CardMinute(Now()) + 59.0 / 86400},
      {"ends in its start's minute", CardMinute(Now() + 1), CardMinute(Now() + 1) + 30.0 / 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIssueCard card = Card();
    card.CheckIn = c.start;
    card.CheckOut = c.end;
    EXPECT_TRUE(Issue(card).EndsBeforeOpens);
  }
  EXPECT_TRUE(door.checkIns.empty());

  // A key of the XML PMS (its start as given) that the room's later keys would
  // move up to its check-out: never sent, where its start alone would have opened.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Issue(Card()).Written);
  TIssueCard xml = Card();
  xml.KeepsFutureStart = false;
  xml.CheckOut = CardMinute(Now()) + 2.0 / 1440;
  const TIssueOutcome moved = Issue(xml);
  EXPECT_TRUE(moved.EndsBeforeOpens);
  EXPECT_FALSE(moved.Written);
  EXPECT_EQ(door.checkIns.size(), 3u);
}

TEST_F(IssueKeyTest, WithoutKeptCheckInsTheOutcomeSaysEarlierKeysMayOpen) {
  sys.UseNativeDoorlockDb = false;
  TIssueCard card = Card();
  EXPECT_EQ(Issue(card).Earlier, TEarlierKeys::NotKept);
  EXPECT_EQ(door.checkIns.back(), card.CheckIn);  // the requested start, as it was
  sys.UseNativeDoorlockDb = true;
  TDoorlockRecordManager missing(RecordDatabasePath(dir.Folder() + "none/"));
  DoorlockRecordManager = &missing;
  EXPECT_EQ(Issue(card).Earlier, TEarlierKeys::Unreadable);
}

}  // namespace
