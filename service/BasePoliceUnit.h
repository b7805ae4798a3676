// The abstract police guest device of interface mode 2: where the police
// guest query and the main window's test action get the current guest.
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

#include <optional>
#include <string>

// One guest's identity data, as the device gives it.
struct TGuest {
  std::string RoomNo;
  std::string EnterTime;  // in the device's own format
  std::string Reserved1;  // not read by the interface
  std::string IdCardNo;
  std::string Name;
  std::string Nationality;
  std::string GenderID;   // decimal integer text
  std::string Reserved2;  // not read by the interface
  std::string CountryCode;
  std::string ProvinceCode;
  std::string Address;
  std::string Birthday;   // in the device's own format
};

class TBasePolice {
 public:
  virtual ~TBasePolice() = default;

  virtual void ShowOptions() {}
  // The guest the device holds now, or none. A copy, so a query never reads a
  // record that another thread is replacing. Called from several threads.
  virtual std::optional<TGuest> ReadGuest() { return std::nullopt; }
};
