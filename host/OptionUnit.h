// Door lock options kept in Option.ini: the encoder port, the card serial
// counter and the option dialog's check box.
#pragma once

#include <cstdint>
#include <string>

class TOption {
 public:
  explicit TOption(std::string fileName);

  void Load();
  // Writes PortName, CurrentCardNo and AutoReadCard in one atomic replace of the
  // file. Throws EIniFileException when the file cannot be written.
  void Save();

  std::string FileName;
  std::string PortName = "COM1";
  int64_t CurrentCardNo = 1;
  bool AutoReadCard = false;
};
