#include "FrameworkUnit.h"

#include "GlobalUnit.h"

void RunDoorlockInterface(TApplication& application, TBaseDoorlock* device) {
  InterfaceMode = 1;
  if (device != nullptr) DoorlockDevice = device;
  application.RunMainForm();
}
