// Framework entries: select the interface mode, install the device and run the
// main window until the operator (or, headless, a signal) ends it.
#pragma once

#include "ApplicationUnit.h"

class TBaseDoorlock;
class TBasePolice;
class TBaseMemberCard;
class TBaseHandCard;


// Mode 1. The device stays the caller's; a null device leaves DoorlockDevice as it was.
void RunDoorlockInterface(TApplication& application, TBaseDoorlock* device);

// Modes 2 to 4, for a start routine that installs such a device. Same rule:
// the device stays the caller's, and a null one leaves the variable as it was.
void RunPoliceInterface(TApplication& application, TBasePolice* device);
void RunMemberInterface(TApplication& application, TBaseMemberCard* device);
void RunHandInterface(TApplication& application, TBaseHandCard* device);
