#include "OptionUnit.h"

#include "IniFile.h"

namespace {
// The door lock section is addressed in two spellings; the file matches names
// without regard to case, so both reach the one section.
constexpr const char* kPortSection = "DoorlockOption";
constexpr const char* kCounterSection = "DoorLockOption";
constexpr int kMaxEncoderSections = 32;

std::string EncoderSection(int number) { return "Encoder" + std::to_string(number); }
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

void TOption::LoadEncoders(bool autoReadDoorCard, const std::string& pmsServer, int32_t pmsServerPort) {
  const IniFile ini(FileName);
  const auto present = [&ini](const std::string& section) {
    for (const char* key : {"PortName", "Workstations", "AutoReadDoorCard", "PmsServer", "PmsServerPort"})
      if (ini.ReadValue(section, key).has_value()) return true;
    return false;
  };
  std::vector<TEncoderOption> encoders;
  std::vector<std::string> skipped;
  bool gap = false;
  for (int number = 2; number <= kMaxEncoderSections; ++number) {
    const std::string section = EncoderSection(number);
    if (gap || !present(section)) {
      // Read up to the first missing number only; what lies beyond is named, not guessed at.
      if (gap && present(section)) skipped.push_back(section);
      gap = true;
      continue;
    }
    TEncoderOption e;
    e.Number = number;
    e.PortName = ini.ReadString(section, "PortName", "COM1");
    e.Workstations = ini.ReadString(section, "Workstations", "");
    e.AutoReadDoorCard = ini.ReadBool(section, "AutoReadDoorCard", autoReadDoorCard);
    e.PmsServer = ini.ReadString(section, "PmsServer", pmsServer);
    e.PmsServerPort = ini.ReadInteger(section, "PmsServerPort", pmsServerPort);
    encoders.push_back(std::move(e));
  }
  const auto lock = LockFields();
  Encoders = std::move(encoders);
  SkippedEncoderSections = std::move(skipped);
}

std::string TOption::EncoderPortName(int number) const {
  const auto lock = LockFields();
  if (number == 1) return PortName;
  if (number < 2 || number - 2 >= static_cast<int>(Encoders.size())) return {};
  return Encoders[static_cast<std::size_t>(number - 2)].PortName;
}

void TOption::SaveEncoderPortName(int number, const std::string& portName) {
  if (number == 1) {
    {
      const auto lock = LockFields();
      PortName = portName;
    }
    Save();
    return;
  }
  {
    const auto lock = LockFields();
    if (number < 2 || number - 2 >= static_cast<int>(Encoders.size())) return;
    Encoders[static_cast<std::size_t>(number - 2)].PortName = portName;
  }
  std::lock_guard lock(OptionFileMutex());
  IniFile ini(FileName);
  ini.WriteString(EncoderSection(number), "PortName", portName);
  ini.Commit();
}
