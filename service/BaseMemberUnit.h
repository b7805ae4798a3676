// The abstract member card device of interface mode 3: what the member card
// request handler, the main window and the test dialog know of it. Every
// operation has a harmless default; results are true when the device did
// what was asked, and failure details go to the log. One instance serves all
// PMS connections and the test dialog at once, so a concrete device must
// bear calls from several threads.
//
// What a concrete device must keep to:
// - Every operation the handler calls runs on a PMS connection thread and
//   must return within a bounded time (a wait on the hardware ends with a
//   time-out and a failed result). Stopping the listener waits 5 s for the connection
//   threads, reports "Terminate Thread Timeout", waits 5 s more and then ends
//   the process with status 3: an operation that never returns makes closing
//   the window or stopping the service end that way.
// - Texts given back are UTF-8; the handler sends them to the PMS as they are
//   (with & < > escaped) and the log converts them for its file.
#pragma once

#include <string>

class TBaseMemberCard {
 public:
  // Channel of the hotel's own member card; the request's default.
  static constexpr int kHotelChannel = -1;
  // Channel of the alliance card.
  static constexpr int kAllianceChannel = 11;

  virtual ~TBaseMemberCard() = default;

  virtual void ShowOptions() {}
  virtual bool OpenPort() { return false; }
  virtual bool ClosePort() { return false; }
  // Nothing calls it; kept in its place so devices built for this interface keep their order.
  virtual void Reserved() {}
  virtual void Beep() {}
  // Data1..Data3 come unchanged from the request; their meaning is the device's.
  virtual bool WriteCard(const std::string& CardNo, const std::string& Data1, const std::string& Data2,
                         const std::string& Data3, int Channel) {
    (void)CardNo, (void)Data1, (void)Data2, (void)Data3, (void)Channel;
    return false;
  }
  // The five texts are only meaningful when the result is true.
  virtual bool ReadCard(bool ReadMode, std::string& CardNo, std::string& Password, std::string& ExpireDate,
                        std::string& GuestName, std::string& Score, int Channel) {
    (void)ReadMode, (void)CardNo, (void)Password, (void)ExpireDate, (void)GuestName, (void)Score, (void)Channel;
    return false;
  }
  // PrintText may hold several lines separated by CR LF.
  virtual bool PrintCard(const std::string& CardNo, const std::string& PrintText) {
    (void)CardNo, (void)PrintText;
    return false;
  }
};
