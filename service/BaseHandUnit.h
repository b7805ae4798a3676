// The abstract hand card device of interface mode 4: what the hand card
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

class TBaseHandCard {
 public:
  virtual ~TBaseHandCard() = default;

  virtual void ShowOptions() {}
  virtual bool OpenPort() { return false; }
  virtual void Beep() {}
  virtual bool ClosePort() { return false; }
  // Each gives back the number of the hand card on the reader; the device
  // decides what an issued card carries.
  virtual bool WriteHand(std::string& HandNo) {
    (void)HandNo;
    return false;
  }
  virtual bool ReadHand(std::string& HandNo) {
    (void)HandNo;
    return false;
  }
  virtual bool EraseHand(std::string& HandNo) {
    (void)HandNo;
    return false;
  }
};
