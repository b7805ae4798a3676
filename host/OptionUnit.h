// Door lock options kept in Option.ini: the encoder port, the card serial
// counter and the option dialog's check box; and, read only, where the
// record store is.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Encoder N (2 to 32): section [EncoderN], read at start-up. PortName is
// the only key ever written (the option dialog); the others are read only.
struct TEncoderOption {
  int Number = 2;
  std::string PortName = "COM1";
  // Comma-separated addresses or host names of the PMS workstations whose
  // door lock requests this encoder carries out.
  std::string Workstations;
  // This encoder's automatic reader and where it reports; encoder 1's values by default.
  bool AutoReadDoorCard = false;
  std::string PmsServer;
  int32_t PmsServerPort = 0;
};

class TOption {
 public:
  explicit TOption(std::string fileName);

  void Load();
  // Writes PortName, CurrentCardNo and AutoReadCard in one atomic replace of the
  // file. Throws EIniFileException when the file cannot be written.
  void Save();

  // The window's thread sets PortName and AutoReadCard while PMS threads
  // advance the counter and save all three: after start-up every access of
  // the fields holds this lock (Load and Save take it themselves). Not held
  // across Save.
  [[nodiscard]] std::unique_lock<std::mutex> LockFields() const { return std::unique_lock(fieldsMutex_); }

  struct TFields {
    std::string PortName;
    int64_t CurrentCardNo;
    bool AutoReadCard;
  };
  // The three fields as one consistent copy, taken under the lock.
  TFields Fields() const;

  std::string FileName;
  std::string PortName = "COM1";
  int64_t CurrentCardNo = 1;
  bool AutoReadCard = false;
  // [DoorlockOption] RecordStore: empty for Client.db in the program folder, or
  // a PostgreSQL connection string. Read at start-up, never saved.
  std::string RecordStore;

  // Reads the [Encoder2].. sections, from 2 up to the first one missing (a
  // section is there when it holds any of its keys); the defaults are
  // encoder 1's reader settings. Start-up, after the system options.
  void LoadEncoders(bool autoReadDoorCard, const std::string& pmsServer, int32_t pmsServerPort);
  // Encoders 2..N as read; PortName is only read and written through the two calls below.
  std::vector<TEncoderOption> Encoders;
  // Sections after the first missing number ("Encoder5" when [Encoder4] is
  // missing): not read, so the operator must be told.
  std::vector<std::string> SkippedEncoderSections;
  // PortName of encoder `number` (1: PortName); empty for a number with no encoder.
  std::string EncoderPortName(int number) const;
  // Sets it and saves it: encoder 1 by Save, encoder N by writing [EncoderN]
  // PortName alone. Throws as Save does.
  void SaveEncoderPortName(int number, const std::string& portName);

 private:
  mutable std::mutex fieldsMutex_;
};
