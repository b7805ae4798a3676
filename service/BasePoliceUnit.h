// The abstract police guest device of interface mode 2: where the police
// guest query and the main window's test action get the current guest.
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
