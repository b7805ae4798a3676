// The door lock request handler with a door lock that builds the real card
// block. Input: the message, a NUL, then the settings and the device's script.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <exception>
#include <string>

#include "BaseDoorlockUnit.h"
#include "CardBlockUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "FuzzConnection.h"
#include "FuzzSupport.h"
#include "GlobalUnit.h"
#include "IssueRecordStoreUnit.h"
#include "LogFileUnit.h"
#include "RecordTextUnit.h"
#include "SysOptionUnit.h"
#include "TextCodec.h"

namespace {

constexpr int64_t kSerialModulus = 999999;

// Draws serial numbers and builds the block as the encoder-backed door lock does.
struct FuzzDoorlock : TBaseDoorlock {
  bool writeOk = true, readOk = true, eraseOk = true;
  int64_t serial = 0;
  int64_t writtenCardNo = -1;

  bool WriteCard(const std::string&, const std::string& building, const std::string& floor, const std::string& room,
                 const std::string&, TDateTime checkIn, TDateTime, TDateTime checkOut, TDateTime, bool,
                 int64_t& CardNo) override {
    TCardBlock block = BuildGuestCardBlock(building, floor, room, checkIn, checkOut, 0);
    serial = (serial + 1) % kSerialModulus;
    PutSerialNo(block, serial);
    FUZZ_CHECK(block[0] == 0xFF && block[16] == 0x33 && block[17] == 0x01);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X%02X%02X", block[13], block[14], block[15]);
    FUZZ_CHECK(std::stoll(digits) == serial);
    if (!writeOk) return false;
    CardNo = writtenCardNo = CardNoOfSerialBytes(block[13], block[14], block[15]);
    return true;
  }
  bool ReadCard(int64_t& CardNo) override {
    if (readOk) CardNo = 86;
    return readOk;
  }
  bool EraseCard() override { return eraseOk; }
};

struct FuzzStore : TIssueRecordStore {
  TDateTime lastCheckIn = 0;
  TDateTime GetLastCheckInTime(const std::string&) override { return lastCheckIn; }
  void UpdateLastCheckInTime(const std::string&, TDateTime value) override { (void)FormatRecordDateTime(value); }
  void AddRoom(const std::string&, TDateTime value) override { (void)FormatRecordDateTime(value); }
  void AddIssueCardRecord(const std::string&, const std::string&, const std::string&, int, TDateTime lastCheckIn_,
                          TDateTime checkIn, TDateTime checkOut, bool, const std::string&, TDateTime) override {
    (void)FormatRecordDateTime(lastCheckIn_), (void)FormatRecordDateTime(checkIn), (void)FormatRecordDateTime(checkOut);
  }
};

std::string TrimmedType(const std::string& message) {
  pugi::xml_document document;
  if (!document.load_buffer(message.data(), message.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  std::string type = document.document_element().attribute("type").value();
  while (!type.empty() && static_cast<unsigned char>(type.back()) <= ' ') type.pop_back();
  std::size_t b = 0;
  while (b < type.size() && static_cast<unsigned char>(type[b]) <= ' ') ++b;
  return type.substr(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SysOption = new TSysOption("/dev/null");
  // Every entry goes through the GBK conversion and is then thrown away.
  LogFile = new TLogFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text = Fields(data, size, 1)[0];
  // The listener hands over valid UTF-8 only; anything else arrives empty.
  const std::string message = IsValidUtf8(text) ? text : std::string();
  const std::string settings = Tail(data, size, 1);
  FuzzedDataProvider script(reinterpret_cast<const uint8_t*>(settings.data()), settings.size());

  FuzzDoorlock device;
  device.writeOk = script.ConsumeBool();
  device.readOk = script.ConsumeBool();
  device.eraseOk = script.ConsumeBool();
  device.serial = script.ConsumeIntegralInRange<int64_t>(0, kSerialModulus - 1);
  SysOption->DelayMinutes = script.ConsumeIntegral<int32_t>();
  SysOption->DelayMinutes2 = script.ConsumeIntegral<int32_t>();
  SysOption->UseNativeDoorlockDb = script.ConsumeBool();
  SysOption->SaveDoorlockRecord = script.ConsumeBool();
  FuzzStore store;
  // What the record store can give back: 0 or a time it could read.
  if (!ParseRecordDateTime(script.ConsumeRandomLengthString(32), store.lastCheckIn)) store.lastCheckIn = 0;
  DoorlockDevice = &device;
  DoorlockRecordManager = &store;

  FuzzConnection connection;
  bool raised = false;
  try {
    TDoorlockMessageHandler().HandleMessage(connection, message);
  } catch (const std::exception&) {
    raised = true;  // the listener ends the connection without an answer
  }
  DoorlockDevice = nullptr;
  DoorlockRecordManager = nullptr;

  const std::string type = TrimmedType(message);
  const bool known = type == "IssueCard" || type == "ReadCard" || type == "EraseCard";
  // Only a message that is not XML, or an issue request it cannot read, raises.
  if (raised) FUZZ_CHECK(type.empty() || type == "IssueCard");
  if (raised || !known) {
    FUZZ_CHECK(connection.written.empty());
    return 0;
  }
  pugi::xml_document document;
  FUZZ_CHECK(ParseResponse(document, OneResponse(connection.written)));
  const pugi::xml_node root = document.document_element();
  FUZZ_CHECK(std::string(root.name()) == "DoorResponse");
  const std::string code = root.child_value("ResultCode");
  const std::string cardNo = root.child_value("CardNo");
  FUZZ_CHECK(code == "200" || code == "500");
  if (code == "500" || type == "EraseCard") FUZZ_CHECK(cardNo == "0");
  else if (type == "ReadCard") FUZZ_CHECK(cardNo == "86");
  else FUZZ_CHECK(cardNo == std::to_string(device.writtenCardNo));
  return 0;
}
