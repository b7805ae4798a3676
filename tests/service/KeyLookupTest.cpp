#include "KeyLookupUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DoorlockRecordManagerUnit.h"
#include "GlobalUnit.h"
#include "LogCapture.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

TDateTime At(int y, int mo, int d, int h, int mi) { return EncodeDateTime({y, mo, d, h, mi, 0, 0}); }

struct TIssue {
  std::string CardNo, RegisterId, RoomNo;
  TDateTime CheckOut;
};

// A real Client.db holding the given issues, installed as the program's store.
class TStoreWith {
 public:
  explicit TStoreWith(const std::vector<TIssue>& issues) {
    std::string message;
    EXPECT_EQ(CreateRecordDatabase(dir_.Folder(), message), 0) << message;
    for (const TIssue& issue : issues)
      store_.AddIssueCardRecord(issue.RegisterId, issue.CardNo, issue.RoomNo, 1, 0, 0, issue.CheckOut, false, "G",
                                EncodeDateTime({2026, 12, 1, 9, 0, 0, 0}));
    DoorlockRecordManager = &store_;
  }
  ~TStoreWith() { DoorlockRecordManager = nullptr; }

 private:
  TempDir dir_;
  TDoorlockRecordManager store_{RecordDatabasePath(dir_.Folder())};
};

TEST(KeyLookupTest, NamesAStayOnlyWhenOneWrittenIssueIsValid) {
  const TDateTime now = At(2026, 12, 16, 12, 0);
  const TDateTime tomorrow = At(2026, 12, 17, 12, 0);
  const TDateTime yesterday = At(2026, 12, 15, 12, 0);
  struct Case {
    const char* name;
    std::vector<TIssue> issues;
    int64_t card;
    TKeyLookupReason reason;
    std::string room;  // of the issue found
  };
  const std::vector<Case> cases = {
      {"one valid", {{"7", "R1", "000206", tomorrow}}, 7, TKeyLookupReason::Found, "000206"},
      {"one valid beside a past one",
       {{"7", "R1", "000206", yesterday}, {"7", "R2", "000305", tomorrow}},
       7, TKeyLookupReason::Found, "000305"},
      {"two valid", {{"7", "R1", "000206", tomorrow}, {"7", "R2", "000305", tomorrow}}, 7, TKeyLookupReason::Several, ""},
      {"all past", {{"7", "R1", "000206", yesterday}}, 7, TKeyLookupReason::Expired, ""},
      {"check-out now has passed", {{"7", "R1", "000206", now}}, 7, TKeyLookupReason::Expired, ""},
      {"none of the number", {{"8", "R1", "000206", tomorrow}}, 7, TKeyLookupReason::None, ""},
      {"a failed write is no stay", {{"0", "R1", "000305", tomorrow}}, 0, TKeyLookupReason::BlankCard, ""},
      {"no serial of ours sums to it", {{"765", "R1", "000305", tomorrow}}, 765, TKeyLookupReason::ForeignCard, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TStoreWith store(c.issues);
    const TKeyLookup found = LookUpKey(c.card, now);
    EXPECT_EQ(found.Reason, c.reason);
    EXPECT_EQ(found.Issue.has_value(), c.reason == TKeyLookupReason::Found);
    EXPECT_EQ(found.Issue ? found.Issue->RoomNo : "", c.room);
  }
}

TEST(KeyLookupTest, AStoreThatCannotBeReadNamesNoStay) {
  TempDir dir;  // no Client.db in it
  TDoorlockRecordManager missing(RecordDatabasePath(dir.Folder()));
  DoorlockRecordManager = &missing;
  EXPECT_EQ(LookUpKey(7).Reason, TKeyLookupReason::Unavailable);
  DoorlockRecordManager = nullptr;  // none installed: nothing was recorded
  EXPECT_EQ(LookUpKey(7).Reason, TKeyLookupReason::None);
}

// With SaveDoorlockRecord off no issue is recorded: the lookup says so and
// asks no store (one opened at start-up and never created would log an error
// for every card read).
TEST(KeyLookupTest, RecordsNotKeptAreSaidSoWithoutAskingTheStore) {
  TempDir dir;
  LogCapture log(dir);
  TSysOption sys(dir.File("Option.ini"));
  SysOption = &sys;
  TDoorlockRecordManager missing(RecordDatabasePath(dir.Folder()));
  DoorlockRecordManager = &missing;
  sys.UseNativeDoorlockDb = true;
  EXPECT_EQ(LookUpKey(7).Reason, TKeyLookupReason::NotKept);
  EXPECT_STREQ(KeyLookupText(TKeyLookupReason::NotKept), "not kept: SaveDoorlockRecord=0");
  EXPECT_EQ(LookUpKey(0).Reason, TKeyLookupReason::BlankCard);
  EXPECT_TRUE(log.Entries().empty());
  sys.SaveDoorlockRecord = true;
  EXPECT_EQ(LookUpKey(7).Reason, TKeyLookupReason::Unavailable);
  EXPECT_EQ(log.Entries().size(), 1u);
  DoorlockRecordManager = nullptr;
  SysOption = nullptr;
}

}  // namespace
