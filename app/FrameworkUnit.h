// Framework entries: select the interface mode, install the device and run the
// main window until the operator (or, headless, a signal) ends it.
#pragma once

class TBaseDoorlock;
class TBasePolice;
class TBaseMemberCard;
class TBaseHandCard;

// The platform's application object: owns the main window and runs it.
class TApplication {
 public:
  virtual ~TApplication() = default;
  // Creates the main window (which starts the listener), shows it until it is
  // closed, then destroys it (which stops the listener), also after an error.
  virtual void RunMainForm() = 0;
};

// Mode 1. The device stays the caller's; a null device leaves DoorlockDevice as it was.
void RunDoorlockInterface(TApplication& application, TBaseDoorlock* device);

// Modes 2 to 4, for a start routine that installs such a device. Same rule:
// the device stays the caller's, and a null one leaves the variable as it was.
void RunPoliceInterface(TApplication& application, TBasePolice* device);
void RunMemberInterface(TApplication& application, TBaseMemberCard* device);
void RunHandInterface(TApplication& application, TBaseHandCard* device);
