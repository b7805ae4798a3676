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

TCardKeyRow Key(const std::string& serial, const std::string& room, TDateTime checkOut, TDateTime made) {
  TCardKeyRow k;
  k.Serial = serial;
  k.RoomNo = room;
  k.RegisterId = "R-" + room;
  k.CheckInTime = At(2026, 12, 1, 14, 0);
  k.CheckOutTime = checkOut;
  k.OpratingTime = made;
  return k;
}

// A real Client.db holding the given keys, installed as the program's store.
class TStoreWith {
 public:
  explicit TStoreWith(const std::vector<TCardKeyRow>& keys) {
    std::string message;
    EXPECT_EQ(CreateRecordDatabase(dir_.Folder(), message), 0) << message;
    for (const TCardKeyRow& key : keys) store_.AddCardKey(key);
    DoorlockRecordManager = &store_;
  }
  ~TStoreWith() { DoorlockRecordManager = nullptr; }

 private:
  TempDir dir_;
  TDoorlockRecordManager store_{RecordDatabasePath(dir_.Folder())};
};

TEST(KeyLookupTest, NamesTheKeySentWithTheCardsSerial) {
  const TDateTime now = At(2026, 12, 16, 12, 0);
  const TDateTime tomorrow = At(2026, 12, 17, 12, 0);
  const TDateTime yesterday = At(2026, 12, 15, 12, 0);
  const TDateTime made = At(2026, 12, 10, 9, 0), later = At(2026, 12, 11, 9, 0);
  struct Case {
    const char* name;
    std::vector<TCardKeyRow> keys;
    std::string serial;
    TKeyLookupReason reason;
    std::string room;  // of the key found
  };
  // Serials 000007 and 000106 give the same card number (7): only the serial tells them apart.
  const std::vector<Case> cases = {
      {"its key", {Key("000007", "000206", tomorrow, made), Key("000106", "000305", tomorrow, made)}, "000007",
       TKeyLookupReason::Found, "000206"},
      {"the other card of the same number", {Key("000007", "000206", tomorrow, made), Key("000106", "000305", tomorrow, made)},
       "000106", TKeyLookupReason::Found, "000305"},
      {"a serial come round again: the valid key", {Key("000007", "000206", yesterday, made), Key("000007", "000808", tomorrow, later)},
       "000007", TKeyLookupReason::Found, "000808"},
      {"a serial come round while its earlier key is valid: either may lie there",
       {Key("000007", "000206", tomorrow, made), Key("000007", "000808", tomorrow, later)}, "000007",
       TKeyLookupReason::Several, ""},
      {"past", {Key("000007", "000206", yesterday, made)}, "000007", TKeyLookupReason::Expired, ""},
      {"check-out now has passed", {Key("000007", "000206", now, made)}, "000007", TKeyLookupReason::Expired, ""},
      {"no key with the serial", {Key("000008", "000206", tomorrow, made)}, "000007", TKeyLookupReason::None, ""},
      {"blank card", {Key("000000", "000206", tomorrow, made)}, "000000", TKeyLookupReason::BlankCard, ""},
      {"a digit above 9", {}, "0A0007", TKeyLookupReason::ForeignCard, ""},
      {"nothing read", {}, "", TKeyLookupReason::ForeignCard, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TStoreWith store(c.keys);
    const TKeyLookup found = LookUpKey(c.serial, now);
    EXPECT_EQ(found.Reason, c.reason);
    EXPECT_EQ(found.Key.has_value(), c.reason == TKeyLookupReason::Found);
    EXPECT_EQ(found.Key ? found.Key->RoomNo : "", c.room);
  }
}

TEST(KeyLookupTest, AnUnconfirmedWriteIsNamedAsSuch) {
  TCardKeyRow key = Key("000808", "000808", At(2026, 12, 17, 12, 0), At(2026, 12, 16, 9, 0));
  key.Confirmed = false;
  const TStoreWith store({key});
  const TKeyLookup found = LookUpKey("000808", At(2026, 12, 16, 12, 0));
  ASSERT_TRUE(found.Key);
  EXPECT_FALSE(found.Key->Confirmed);
  EXPECT_EQ(found.Key->RoomNo, "000808");
}

TEST(KeyLookupTest, AStoreThatCannotBeReadNamesNoKey) {
  TempDir dir;  // no Client.db in it
  TDoorlockRecordManager missing(RecordDatabasePath(dir.Folder()));
  DoorlockRecordManager = &missing;
  EXPECT_EQ(LookUpKey("000007").Reason, TKeyLookupReason::Unavailable);
  DoorlockRecordManager = nullptr;  // none installed: nothing was recorded
  EXPECT_EQ(LookUpKey("000007").Reason, TKeyLookupReason::None);
}

// With the record store off no key is kept: the lookup says so and asks no
// store (one opened at start-up and never created would log an error for
// every card read).
TEST(KeyLookupTest, KeysNotKeptAreSaidSoWithoutAskingTheStore) {
  TempDir dir;
  LogCapture log(dir);
  TSysOption sys(dir.File("Option.ini"));
  SysOption = &sys;
  TDoorlockRecordManager missing(RecordDatabasePath(dir.Folder()));
  DoorlockRecordManager = &missing;
  EXPECT_EQ(LookUpKey("000007").Reason, TKeyLookupReason::NotKept);
  EXPECT_EQ(LookUpKey("000000").Reason, TKeyLookupReason::BlankCard);
  EXPECT_TRUE(log.Entries().empty());
  for (bool native : {true, false}) {
    sys.UseNativeDoorlockDb = native;
    sys.SaveDoorlockRecord = !native;
    EXPECT_EQ(LookUpKey("000007").Reason, TKeyLookupReason::Unavailable);
  }
  EXPECT_EQ(log.Entries().size(), 2u);
  DoorlockRecordManager = nullptr;
  SysOption = nullptr;
}

}  // namespace
