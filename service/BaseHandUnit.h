// The abstract hand card device of interface mode 4: what the hand card
// request handler, the main window and the test dialog know of it. Every
// operation has a harmless default; results are true when the device did
// what was asked, and failure details go to the log. One instance serves all
// PMS connections and the test dialog at once, so a concrete device must
// bear calls from several threads.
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
