// System options kept in Option.ini: administrator password, listener ports,
// log switch and door lock service settings.
#pragma once

#include <cstdint>
#include <string>

class TSysOption {
 public:
  explicit TSysOption(std::string fileName);

  void Load();
  // Writes the fourteen keys in one atomic replace of the file. Throws
  // EIniFileException when the file cannot be written.
  void Save();

  int32_t DoorlockPortNo = 8886;
  int32_t HandPortNo = 8886;
  bool UseNativeDoorlockDb = false;
  bool SaveDoorlockRecord = false;
  int32_t PolicePortNo = 8885;
  int32_t MemberPortNo = 8883;
  int32_t ScanPortNo = 8881;
  std::string FileName;
  std::string Password;  // as stored: hashed, or plain text from an older file
  int32_t DelayMinutes = 0;
  int32_t DelayMinutes2 = 0;
  bool WriteLog = true;
  bool AutoReadDoorCard = false;
  std::string PmsServer = "127.0.0.1";
  int32_t PmsServerPort = 9873;

  // Read only; Save leaves them as the hotel's staff wrote them.
  // Peers allowed to talk to the listener besides loopback and PmsServer:
  // comma-separated addresses or host names, "*" for any.
  std::string PmsAllowedHosts;
  // Open PMS connections served at once; more are closed at accept.
  int32_t MaxConnections = 1000;
  // Connect time-out towards the PMS client, in milliseconds.
  int32_t PmsConnectTimeout = 3000;
  // Days of log files kept besides today's; older day files are removed at
  // the first entry of each day. 0 keeps them all.
  int32_t LogKeepDays = 0;
};
