// Door lock options kept in Option.ini: the encoder port, the card serial
// counter and the option dialog's check box; and, read only, where the
// record store is.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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

 private:
  mutable std::mutex fieldsMutex_;
};
