#include "SysOptionUnit.h"

#include "IniFile.h"
#include "PasswordUnit.h"

namespace {
constexpr const char* kSys = "SysOption";
constexpr const char* kDoor = "DoorlockOption";
}  // namespace

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load() {
  const IniFile ini(FileName);
  Password = ini.ReadString(kSys, "Password", DefaultAdminPassword());
  DoorlockPortNo = ini.ReadInteger(kSys, "DoorlockPortNo", 8886);
  HandPortNo = ini.ReadInteger(kSys, "HandPortNo", 8886);
  PolicePortNo = ini.ReadInteger(kSys, "PolicePortNo", 8885);
  MemberPortNo = ini.ReadInteger(kSys, "MemberPortNo", 8883);
  ScanPortNo = ini.ReadInteger(kSys, "ScanPortNo", 8881);
  WriteLog = ini.ReadBool(kSys, "WriteLog", true);
  DelayMinutes = ini.ReadInteger(kDoor, "DelayMinutes", 0);
  DelayMinutes2 = ini.ReadInteger(kDoor, "DelayMinutes2", 0);
  UseNativeDoorlockDb = ini.ReadBool(kDoor, "UseNativeDoorlockDb", false);
  SaveDoorlockRecord = ini.ReadBool(kDoor, "SaveDoorlockRecord", false);
  AutoReadDoorCard = ini.ReadBool(kDoor, "AutoReadDoorCard", false);
  PmsServer = ini.ReadString(kDoor, "PmsServer", "127.0.0.1");
  PmsServerPort = ini.ReadInteger(kDoor, "PmsServerPort", 9873);

  PmsAllowedHosts = ini.ReadString(kSys, "PmsAllowedHosts", "");
  MaxConnections = ini.ReadInteger(kSys, "MaxConnections", 1000);
  if (MaxConnections < 1) MaxConnections = 1000;
  PmsConnectTimeout = ini.ReadInteger(kDoor, "PmsConnectTimeout", 3000);
  if (PmsConnectTimeout < 1) PmsConnectTimeout = 3000;
  LogKeepDays = ini.ReadInteger(kSys, "LogKeepDays", 0);
  if (LogKeepDays < 0) LogKeepDays = 0;
}

void TSysOption::Save() {
  std::lock_guard lock(OptionFileMutex());
  IniFile ini(FileName);
  ini.WriteString(kSys, "Password", Password);
  ini.WriteInteger(kSys, "DoorlockPortNo", DoorlockPortNo);
  ini.WriteInteger(kSys, "HandPortNo", HandPortNo);
  ini.WriteInteger(kSys, "PolicePortNo", PolicePortNo);
  ini.WriteInteger(kSys, "MemberPortNo", MemberPortNo);
  ini.WriteInteger(kSys, "ScanPortNo", ScanPortNo);
  ini.WriteBool(kSys, "WriteLog", WriteLog);
  ini.WriteInteger(kDoor, "DelayMinutes", DelayMinutes);
  ini.WriteInteger(kDoor, "DelayMinutes2", DelayMinutes2);
  ini.WriteBool(kDoor, "UseNativeDoorlockDb", UseNativeDoorlockDb);
  ini.WriteBool(kDoor, "SaveDoorlockRecord", SaveDoorlockRecord);
  ini.WriteBool(kDoor, "AutoReadDoorCard", AutoReadDoorCard);
  ini.WriteString(kDoor, "PmsServer", PmsServer);
  ini.WriteInteger(kDoor, "PmsServerPort", PmsServerPort);
  ini.Commit();
}
