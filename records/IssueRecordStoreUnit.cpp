/*
 * Lets callers use a record store without a null check, by putting a do-nothing store in place of
 * an uninstalled one.
 */
#include "IssueRecordStoreUnit.h"

#include "GlobalUnit.h"

namespace {
class TNoRecordStore final : public TIssueRecordStore {
 public:
  // With 0 here, the inherited LastCheckInTimeOrAddRoom returns its fallback.
  TDateTime GetLastCheckInTime(const std::string&) override { return 0; }
  void UpdateLastCheckInTime(const std::string&, TDateTime) override {}
  void AddRoom(const std::string&, TDateTime) override {}
  void AddIssueCardRecord(const std::string&, const std::string&, const std::string&, int, TDateTime, TDateTime,
                          TDateTime, bool, const std::string&, TDateTime) override {}
  // True with no rows means "no issues"; the inherited false would mean "cannot tell".
  bool FindIssues(const std::string&, std::vector<TIssueCardRow>& rows) override {
    rows.clear();  // nothing was recorded
    return true;
  }
  bool FindCardKeys(const std::string&, std::vector<TCardKeyRow>& rows) override {
    rows.clear();
    return true;
  }
  bool RoomKeys(const std::string&, TDateTime, std::vector<TCardKeyRow>& keys) override {
    keys.clear();
    return true;
  }
};
}  // namespace

TIssueRecordStore& RecordStore() {
  static TNoRecordStore none;
  // The pointer is read on each call, so a reference kept from earlier misses a store installed
  // since.
  return DoorlockRecordManager != nullptr ? *DoorlockRecordManager : none;
}
