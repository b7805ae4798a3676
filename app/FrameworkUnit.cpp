#include "FrameworkUnit.h"

#include "FiasLinkUnit.h"
#include "GlobalUnit.h"
#include "WebServiceUnit.h"

void RunDoorlockInterface(TApplication& application, TBaseDoorlock* device) {
  InterfaceMode = 1;
  if (device != nullptr) DoorlockDevice = device;
  // The PMS key link beside the listener, on the same encoders; it ends with
  // the window (or the stop signal), before the encoders close.
  // The HTTPS server first: a setting that keeps it from serving is a start-up error.
  std::unique_ptr<THttpsServer> web = StartWebService(ProgramFolder);
  std::unique_ptr<TFiasLink> fias = StartFiasLink(ProgramFolder);
  application.RunMainForm();
  if (fias) fias->Stop();
  if (web) web->Stop();
}

void RunPoliceInterface(TApplication& application, TBasePolice* device) {
  InterfaceMode = 2;
  if (device != nullptr) PoliceDevice = device;
  application.RunMainForm();
}

void RunMemberInterface(TApplication& application, TBaseMemberCard* device) {
  InterfaceMode = 3;
  if (device != nullptr) MemberDevice = device;
  application.RunMainForm();
}

void RunHandInterface(TApplication& application, TBaseHandCard* device) {
  InterfaceMode = 4;
  if (device != nullptr) HandDevice = device;
  application.RunMainForm();
}
