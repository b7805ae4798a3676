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
  const auto fields = LockFields();
  PortName = ini.ReadString(kPortSection, "PortName", "COM1");
  // Stored as 32 bits; widened with its sign.
  CurrentCardNo = ini.ReadInteger(kCounterSection, "CurrentCardNo", 1);
  AutoReadCard = ini.ReadBool(kCounterSection, "AutoReadCard", false);
  RecordStore = ini.ReadString(kPortSection, "RecordStore", "");
}

TOption::TFields TOption::Fields() const {
  const auto lock = LockFields();
  return {PortName, CurrentCardNo, AutoReadCard};
}

void TOption::Save() {
  std::lock_guard lock(OptionFileMutex());
  // Read under the file's lock: the save that writes last carries every
  // change made before it, whichever thread made it.
  const TFields fields = Fields();
  IniFile ini(FileName);
  ini.WriteString(kPortSection, "PortName", fields.PortName);
  ini.WriteInteger(kCounterSection, "CurrentCardNo",
                   static_cast<int32_t>(static_cast<uint32_t>(fields.CurrentCardNo)));
  ini.WriteBool(kCounterSection, "AutoReadCard", fields.AutoReadCard);
  ini.Commit();
}
