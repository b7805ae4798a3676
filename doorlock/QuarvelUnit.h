// The door lock backed by a card encoder on a serial port (or a serial device
// server, tcp://host:port), driven through brenlo. One per encoder: encoder 1
// is [DoorlockOption] PortName, encoder N the [EncoderN] section. Each has its
// own port handle, exchange lock and automatic reader; the card serial
// counter is shared, advanced under a lock of its own.
#pragma once

#include <memory>

#include "AutoReadDoorCardThreadUnit.h"
#include "BaseDoorlockUnit.h"
#include "FairMutexUnit.h"

class TQuarvel : public TBaseDoorlock {
 public:
  explicit TQuarvel(int encoder = 1) : encoder_(encoder) {}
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

  int Encoder() const { return encoder_; }

  // 0 before the first open, the port's handle while open, -1 after a failed open or a close.
  int PortHandle = 0;

 private:
  // The handle that exchanges use: on Linux 0 is standard input, not "no port".
  int LiveHandle() const { return open_ ? PortHandle : -1; }

  // `repeat`: a retry of a missing encoder, whose notice is not said again unchanged.
  bool OpenPortLocked(bool repeat);
  // With several encoders, a port that failed to open is tried again before
  // a request's exchange (a device plugged in or a server back since), not
  // before the automatic reader's polls. Under exchange_.
  void ReopenIfMissing();
  void Log(const std::string& text) const;

  const int encoder_;
  bool open_ = false;
  bool openFailed_ = false;  // the last OpenPort failed (not: closed by ClosePort)
  std::string lastNotice_;   // the last open-failure notice, said once until it changes
  // At most one automatic reader per door lock; it lives until the door lock ends.
  std::unique_ptr<TAutoReadDoorCard> reader_;
  TFairMutex exchange_;  // every exchange and every counter advance
};
