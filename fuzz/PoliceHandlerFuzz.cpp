// The police guest query with a scripted device. Input: the message, then
// NUL-separated: a flags byte (bit 0: the device holds a guest) and the
// guest's twelve fields in their declared order.
#include <cstdint>
#include <exception>
#include <string>

#include "BasePoliceUnit.h"
#include "FuzzConnection.h"
#include "FuzzSupport.h"
#include "GlobalUnit.h"
#include "MessageXmlUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "TextCodec.h"

namespace {

struct FuzzPolice : TBasePolice {
  std::optional<TGuest> guest;
  std::optional<TGuest> ReadGuest() override { return guest; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = Fields(data, size, 14);
  const std::string message = IsValidUtf8(f[0]) ? f[0] : std::string();
  FuzzPolice device;
  if (!f[1].empty() && (f[1][0] & 1) != 0) {
    device.guest = TGuest{f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13]};
  }
  PoliceDevice = &device;

  FuzzConnection connection;
  bool raised = false;
  try {
    TPoliceMessageHandler().HandleMessage(connection, message);
  } catch (const std::exception&) {
    raised = true;
  }
  PoliceDevice = nullptr;
  // Only a GenderID that is not an integer stops the answer.
  FUZZ_CHECK(raised == (device.guest && !RequestInteger(device.guest->GenderID)));
  if (raised) {
    FUZZ_CHECK(connection.written.empty());
    return 0;
  }
  pugi::xml_document response;
  FUZZ_CHECK(ParseResponse(response, OneResponse(connection.written)));
  const pugi::xml_node root = response.document_element();
  FUZZ_CHECK(std::string(root.name()) == "PoliceResponse");
  if (!device.guest) {
    FUZZ_CHECK(!root.first_child());
    return 0;
  }
  const TGuest& g = *device.guest;
  const pugi::xml_node guest = root.child("Guest");
  const std::pair<const char*, const std::string*> values[] = {
      {"RoomNo", &g.RoomNo}, {"EnterTime", &g.EnterTime},     {"IdCardNo", &g.IdCardNo},
      {"Name", &g.Name},     {"Nationality", &g.Nationality}, {"GenderID", &g.GenderID},
      {"CountryCode", &g.CountryCode}, {"ProvinceCode", &g.ProvinceCode}, {"Address", &g.Address},
      {"Birthday", &g.Birthday}};
  for (const auto& [name, value] : values)
    if (FitsAResponse(*value)) FUZZ_CHECK(guest.child_value(name) == *value);
  FUZZ_CHECK(std::stoll(guest.child_value("SalutationID")) == int64_t{*RequestInteger(g.GenderID)} + 1);
  return 0;
}
