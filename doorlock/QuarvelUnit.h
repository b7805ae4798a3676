// The door lock backed by a card encoder on a serial port (or a serial device
// server, tcp://host:port), driven through brenlo. One per encoder: encoder 1
// is [DoorlockOption] PortName, encoder N the [EncoderN] section. Each has its
// own port handle, exchange lock and automatic reader; the card serial
// counter is shared, advanced under a lock of its own.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "AutoReadDoorCardThreadUnit.h"
#include "BaseDoorlockUnit.h"
#include "CardBlockUnit.h"
#include "FairMutexUnit.h"

class TQuarvel : public TBaseDoorlock {
 public:
  explicit TQuarvel(int encoder = 1) : encoder_(encoder) {}
  ~TQuarvel() override;
  // How long an exchange without an answer may still be answered (30 s).
  // Answers later than this, beyond a device server's first TCP
  // retransmissions, are taken as never coming.
  void SetLateAnswerWindow(std::chrono::steady_clock::duration window) {
    std::lock_guard lock(exchange_);
    lateAnswerWindow_ = window;
  }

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

  // `repeat`: a retry of a port that failed or was lost, whose failure is not
  // said again unchanged.
  bool OpenPortLocked(bool repeat);
  // A port that failed to open or was lost is opened again before a request's
  // exchange, and before the automatic reader's polls at most once a second;
  // one closed on purpose stays closed. Under exchange_.
  void ReopenIfMissing();
  // After an exchange: `error` (errno of a failed one) not 0 means the link is
  // gone: the handle is closed, the status, the operator and the log are told.
  // 0 on a port that was in trouble: the operator hears that it is back. Under exchange_.
  void CheckLink(int error);
  void TellBack(const std::string& portName);
  // Whether a failed exchange's `error` says the serial port hung up before
  // any of the frame went out (nothing reached the encoder).
  bool HungUpBeforeSending(int error) const;
  // A card that the encoder says it wrote while late answers may come counts
  // only when reading it back gives the serial just written. Under exchange_.
  bool ConfirmWritten(const TCardBlock& block);
  std::string PortTitle(const std::string& portName) const;
  std::string PortTitleEnglish(const std::string& portName) const;
  void Log(const std::string& text) const;

  const int encoder_;
  bool open_ = false;
  bool overTcp_ = false;    // the port opened last is a device server's
  bool wantOpen_ = false;   // OpenPort was called and ClosePort not since: keep the port open
  std::string lastNotice_;  // the last failure notice, said once until it changes; empty while well
  std::chrono::steady_clock::time_point lastReaderAttempt_{};
  // When exchanges went out without a whole answer: the encoder may still
  // answer each, late, and that answer would pass for a later exchange's. A
  // confirmed exchange does not show that every late answer has come, so for
  // lateAnswerWindow_ after the last such exchange a write is read back and a
  // read repeated until as many answers agree as late ones may be on their
  // way. Under exchange_.
  std::deque<std::chrono::steady_clock::time_point> unanswered_;
  std::chrono::steady_clock::duration lateAnswerWindow_ = std::chrono::seconds(30);
  void NoteUnanswered();
  // How many unanswered exchanges may still be answered late (0: none).
  std::size_t LateAnswersPossible();
  // At most one automatic reader per door lock; it lives until the door lock ends.
  std::unique_ptr<TAutoReadDoorCard> reader_;
  TFairMutex exchange_;  // every exchange and every counter advance
};
