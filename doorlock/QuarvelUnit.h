// The door lock backed by the card encoder on a serial port, driven through brenlo.
#pragma once

#include <memory>

#include "AutoReadDoorCardThreadUnit.h"
#include "BaseDoorlockUnit.h"
#include "FairMutexUnit.h"

class TQuarvel : public TBaseDoorlock {
 public:
  TQuarvel() = default;
  ~TQuarvel() override;

  void ShowOptions() override;
  bool OpenPort() override;
  void Beep() override {}
  bool ClosePort() override;
  bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode, const std::string& RoomFloorCode,
                 const std::string& RoomNo, const std::string& GuestName, TDateTime CheckInDate,
                 TDateTime CheckInTime, TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy,
                 int64_t& CardNo) override;
  bool ReadCard(int64_t& CardNo) override;
  // Needs no exchange with the encoder.
  bool EraseCard() override { return true; }

  // Advances the card serial counter and saves it at once; the number is
  // consumed whether or not the card is written. Raises when it cannot be saved.
  int64_t NextCardNo();

  // 0 before the first open, the port's handle while open, -1 after a failed open or a close.
  int PortHandle = 0;

 private:
  // The handle that exchanges use: on Linux 0 is standard input, not "no port".
  int LiveHandle() const { return open_ ? PortHandle : -1; }

  bool OpenPortLocked();

  bool open_ = false;
  // At most one automatic reader per door lock; it lives until the door lock ends.
  std::unique_ptr<TAutoReadDoorCard> reader_;
  TFairMutex exchange_;  // every exchange and every counter advance
};
