#include "OptionUnit.h"

#include "IniFile.h"

namespace {
// The door lock section is addressed in two spellings; the file matches names
// without regard to case, so both reach the one section.
constexpr const char* kPortSection = "DoorlockOption";
constexpr const char* kCounterSection = "DoorLockOption";
}  // namespace

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::Load() {
  const IniFile ini(FileName);
  PortName = ini.ReadString(kPortSection, "PortName", "COM1");
  // Stored as 32 bits; widened with its sign.
  CurrentCardNo = ini.ReadInteger(kCounterSection, "CurrentCardNo", 1);
  AutoReadCard = ini.ReadBool(kCounterSection, "AutoReadCard", false);
}

void TOption::Save() {
  std::lock_guard lock(OptionFileMutex());
  IniFile ini(FileName);
  ini.WriteString(kPortSection, "PortName", PortName);
  ini.WriteInteger(kCounterSection, "CurrentCardNo", static_cast<int32_t>(static_cast<uint32_t>(CurrentCardNo)));
  ini.WriteBool(kCounterSection, "AutoReadCard", AutoReadCard);
  ini.Commit();
}
