// The abstract door lock: what the request handler, the automatic reader, the
// main window and the test dialog know of a card encoder. Every operation has
// a harmless default; results are true when the device did what was asked and
// failure details go to the log.
#pragma once

#include <cstdint>
#include <string>

#include "DateTimeUnit.h"

class TBaseDoorlock {
 public:
  virtual ~TBaseDoorlock() = default;

  virtual void ShowOptions() {}
  virtual bool OpenPort() { return false; }
  virtual void Beep() {}
  virtual bool ClosePort() { return false; }
  // CardNo is set on success only.
  virtual bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                         const std::string& RoomFloorCode, const std::string& RoomNo, const std::string& GuestName,
                         TDateTime CheckInDate, TDateTime CheckInTime, TDateTime CheckOutDate,
                         TDateTime CheckOutTime, bool IsCopy, int64_t& CardNo) {
    (void)RegisterId, (void)RoomBuildingCode, (void)RoomFloorCode, (void)RoomNo, (void)GuestName;
    (void)CheckInDate, (void)CheckInTime, (void)CheckOutDate, (void)CheckOutTime, (void)IsCopy, (void)CardNo;
    return false;
  }
  virtual bool ReadCard(int64_t& CardNo) {
    (void)CardNo;
    return false;
  }
  virtual bool EraseCard() { return false; }
};
