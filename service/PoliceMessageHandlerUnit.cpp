#include "PoliceMessageHandlerUnit.h"

#include <cstdint>
#include <exception>

#include "BasePoliceUnit.h"
#include "GlobalUnit.h"
#include "MessageXmlUnit.h"

std::string TPoliceMessageHandler::GuestXml(const TGuest& g) {
  const std::optional<int> gender = RequestInteger(g.GenderID);
  if (!gender) throw ERequestError("'" + g.GenderID + "' is not a valid integer value");
  // Widened so that the largest GenderID cannot overflow.
  const std::string salutation = std::to_string(static_cast<int64_t>(*gender) + 1);
  return "<Guest><RoomNo>" + XmlEscape(g.RoomNo) + "</RoomNo><EnterTime>" + XmlEscape(g.EnterTime) +
         "</EnterTime><IdCardTypeID>11</IdCardTypeID><IdCardNo>" + XmlEscape(g.IdCardNo) + "</IdCardNo><Name>" +
         XmlEscape(g.Name) + "</Name><Nationality>" + XmlEscape(g.Nationality) + "</Nationality><GenderID>" +
         XmlEscape(g.GenderID) + "</GenderID><SalutationID>" + salutation + "</SalutationID><CountryCode>" +
         XmlEscape(g.CountryCode) + "</CountryCode><ProvinceCode>" + XmlEscape(g.ProvinceCode) +
         "</ProvinceCode><Address>" + XmlEscape(g.Address) + "</Address><Birthday>" + XmlEscape(g.Birthday) +
         "</Birthday></Guest>";
}

std::string TPoliceMessageHandler::ResponseText(const std::optional<TGuest>& guest) {
  if (!guest) return "<PoliceResponse></PoliceResponse>";
  return "<PoliceResponse>" + GuestXml(*guest) + "</PoliceResponse>";
}

void TPoliceMessageHandler::SendResponse(TConnection& worker, const std::optional<TGuest>& guest) {
  const std::string response = ResponseText(guest);
  WriteMessage("返回结果: ", response);
  std::string bytes = response;
  bytes.push_back('\0');
  try {
    worker.Write(bytes);
  } catch (const std::exception&) {
    // The peer has gone; there is no one left to answer.
  }
}

void TPoliceMessageHandler::HandleMessage(TConnection& worker, const std::string& text) {
  WriteMessage("收到消息: ", text);
  // Without a device there is no guest to report: the empty answer, as for a device that holds none.
  TBasePolice* device = PoliceDevice;
  SendResponse(worker, device != nullptr ? device->ReadGuest() : std::nullopt);
}
