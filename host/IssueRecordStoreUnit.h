// What the door lock requests and the test dialog need of the issue-card
// record store. A shared server database for hotels with several front desks
// is planned; it will be another implementation of this interface.
// Implementations never raise: errors are logged and the caller goes on.
#pragma once

#include <string>

#include "DateTimeUnit.h"

class TIssueRecordStore {
 public:
  virtual ~TIssueRecordStore() = default;
  // The room's last check-in time; 0 when the room has no record (or on error).
  virtual TDateTime GetLastCheckInTime(const std::string& RoomNo) = 0;
  // Sets it on every row of the room; adds the room when none changed.
  virtual void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
  virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
  virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                                  int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                                  TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                                  TDateTime OpratingTime) = 0;
};

// The installed store (the global DoorlockRecordManager), or one that records
// nothing and knows no room while none is installed.
TIssueRecordStore& RecordStore();
