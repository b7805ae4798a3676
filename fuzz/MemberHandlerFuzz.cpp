// The member card request handler with a scripted device. Input: the message,
// then NUL-separated: a flags byte (bit 0 the device's result, bit 1 it
// raises) and the card number, password, expiry, guest name and score it reads.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "BaseMemberUnit.h"
#include "FuzzConnection.h"
#include "FuzzSupport.h"
#include "GlobalUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "MessageXmlUnit.h"
#include "TextCodec.h"

namespace {

struct FuzzMemberCard : TBaseMemberCard {
  bool result = true, raise = false;
  std::string cardNo, password, expireDate, guestName, score;

  bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&, int) override {
    return Answer();
  }
  bool ReadCard(bool, std::string& CardNo, std::string& Password, std::string& ExpireDate, std::string& GuestName,
                std::string& Score, int) override {
    CardNo = cardNo, Password = password, ExpireDate = expireDate, GuestName = guestName, Score = score;
    return Answer();
  }
  bool PrintCard(const std::string&, const std::string&) override { return Answer(); }

 private:
  bool Answer() const {
    if (raise) throw std::runtime_error("device fault");
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = Fields(data, size, 7);
  const std::string message = IsValidUtf8(f[0]) ? f[0] : std::string();
  FuzzMemberCard device;
  const unsigned flags = f[1].empty() ? 1u : static_cast<unsigned char>(f[1][0]);
  device.result = (flags & 1) != 0;
  device.raise = (flags & 2) != 0;
  device.cardNo = f[2], device.password = f[3], device.expireDate = f[4], device.guestName = f[5], device.score = f[6];
  MemberDevice = &device;

  FuzzConnection connection;
  bool raised = false;
  try {
    TMemberMessageHandler().HandleMessage(connection, message);
  } catch (const std::exception&) {
    raised = true;
  }
  MemberDevice = nullptr;
  if (raised || connection.written.empty()) {
    FUZZ_CHECK(connection.written.empty());
    return 0;
  }

  // Whatever the values, the answer is one document the PMS can read, and
  // each value comes back as it was.
  pugi::xml_document response;
  FUZZ_CHECK(ParseResponse(response, OneResponse(connection.written)));
  const pugi::xml_node root = response.document_element();
  FUZZ_CHECK(std::string(root.name()) == "DoorResponse");
  pugi::xml_document request;
  const pugi::xml_node requestRoot = ParseRequestRoot(request, message);
  const std::string type = RequestType(requestRoot);
  const std::string code = root.child_value("ResultCode");
  FUZZ_CHECK(code == "200" || code == "500");
  if (type == "WriteMemberCard") {
    const std::string sent = TRequestChildren(requestRoot).Text(1);
    if (FitsAResponse(sent)) FUZZ_CHECK(root.child_value("CardNo") == sent);
  } else if (type == "ReadMemberCard" && code == "200") {
    const std::pair<const char*, const std::string*> values[] = {{"CardNo", &device.cardNo},
                                                                 {"Password", &device.password},
                                                                 {"ExpireDate", &device.expireDate},
                                                                 {"GuestName", &device.guestName},
                                                                 {"Score", &device.score}};
    for (const auto& [name, value] : values)
      if (FitsAResponse(*value)) FUZZ_CHECK(root.child_value(name) == *value);
  } else {
    FUZZ_CHECK(type == "PrintMemberCard" || type == "ReadMemberCard");
  }
  return 0;
}
