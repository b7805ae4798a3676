// The hand card request handler with a scripted device. Input: the message,
// then NUL-separated: a flags byte (bit 0 the device's result, bit 1 it
// raises) and the hand card number the device gives.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "BaseHandUnit.h"
#include "FuzzConnection.h"
#include "FuzzSupport.h"
#include "GlobalUnit.h"
#include "HandMessageHandlerUnit.h"
#include "TextCodec.h"

namespace {

struct FuzzHandCard : TBaseHandCard {
  bool result = true, raise = false;
  std::string handNo;
  bool WriteHand(std::string& HandNo) override { return Answer(HandNo); }
  bool ReadHand(std::string& HandNo) override { return Answer(HandNo); }
  bool EraseHand(std::string& HandNo) override { return Answer(HandNo); }

 private:
  bool Answer(std::string& number) const {
    number = handNo;
    if (raise) throw std::runtime_error("device fault");
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = Fields(data, size, 3);
  const std::string message = IsValidUtf8(f[0]) ? f[0] : std::string();
  FuzzHandCard device;
  const unsigned flags = f[1].empty() ? 1u : static_cast<unsigned char>(f[1][0]);
  device.result = (flags & 1) != 0;
  device.raise = (flags & 2) != 0;
  device.handNo = f[2];
  HandDevice = &device;

  FuzzConnection connection;
  bool raised = false;
  try {
    THandMessageHandler().HandleMessage(connection, message);
  } catch (const std::exception&) {
    raised = true;
  }
  HandDevice = nullptr;
  if (raised || connection.written.empty()) {
    FUZZ_CHECK(connection.written.empty());
    return 0;
  }
  pugi::xml_document response;
  FUZZ_CHECK(ParseResponse(response, OneResponse(connection.written)));
  const pugi::xml_node root = response.document_element();
  FUZZ_CHECK(std::string(root.name()) == "DoorResponse");
  const std::string code = root.child_value("ResultCode");
  FUZZ_CHECK(code == "200" || code == "500");
  const std::string handNo = root.child_value("HandNo");
  // Only the issue request reports the device's number when it failed.
  if (code == "200" && FitsAResponse(device.handNo)) FUZZ_CHECK(handNo == device.handNo);
  return 0;
}
