#include "MemberMessageHandlerUnit.h"

#include <exception>

#include "BaseMemberUnit.h"
#include "GlobalUnit.h"
#include "MessageXmlUnit.h"

namespace {

// Channel given at `index`, when the request has that child; the hotel's own card otherwise.
int RequestChannel(const TRequestChildren& children, std::size_t index) {
  if (children.Count() <= index) return TBaseMemberCard::kHotelChannel;
  return RequestInteger(children.Text(index)).value_or(TBaseMemberCard::kHotelChannel);
}

}  // namespace

std::string TMemberMessageHandler::ResponseToXml(const TResponse& r) {
  return "<DoorResponse><RequestID>" + XmlEscape(r.RequestID) + "</RequestID><ResultCode>" +
         XmlEscape(r.ResultCode) + "</ResultCode><ResultMessage>" + XmlEscape(r.ResultMessage) +
         "</ResultMessage><CardNo>" + XmlEscape(r.CardNo) + "</CardNo><ExpireDate>" + XmlEscape(r.ExpireDate) +
         "</ExpireDate><GuestName>" + XmlEscape(r.GuestName) + "</GuestName><Score>" + XmlEscape(r.Score) +
         "</Score><Password>" + XmlEscape(r.Password) + "</Password></DoorResponse>";
}

void TMemberMessageHandler::SendResponse(TConnection& worker, const TResponse& response) {
  std::string bytes = ResponseToXml(response);
  bytes.push_back('\0');
  try {
    worker.Write(bytes);
  } catch (const std::exception&) {
    // The PMS has gone; there is no one left to answer.
  }
}

void TMemberMessageHandler::HandleMessage(TConnection& worker, const std::string& text) {
  WriteMessage("收到消息: ", text);

  pugi::xml_document document;
  const pugi::xml_node root = ParseRequestRoot(document, text);
  const std::string type = RequestType(root);
  const TRequestChildren children(root);
  TBaseMemberCard* device = MemberDevice;
  TResponse response;

  if (type == "WriteMemberCard") {
    const std::string cardNo = children.Text(1);
    children.Text(0);  // child 0 must be there, though nothing reads it
    const std::string data1 = children.Text(2), data2 = children.Text(3), data3 = children.Text(4);
    const int channel = RequestChannel(children, 5);
    const bool ok = device != nullptr && device->WriteCard(cardNo, data1, data2, data3, channel);
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "写卡成功" : "写卡失败";
    response.CardNo = cardNo;
    WriteLine((ok ? "写卡成功,卡号为:" : "写卡失败,卡号为:") + cardNo);
  } else if (type == "ReadMemberCard") {
    const std::string modeText = children.Text(1);
    const std::optional<int> mode = RequestInteger(modeText);
    if (!mode) throw ERequestError("'" + modeText + "' is not a valid integer value");
    const int channel = RequestChannel(children, 2);
    std::string cardNo, password, expireDate, guestName, score;
    const bool ok =
        device != nullptr && device->ReadCard(*mode == 1, cardNo, password, expireDate, guestName, score, channel);
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "读卡成功" : "读卡失败";
    if (ok) {
      response.CardNo = cardNo;
      response.Password = password;
      response.ExpireDate = expireDate;
      response.GuestName = guestName;
      response.Score = score;
    }
    WriteLine(ok ? "读卡成功，卡号为：" + cardNo : std::string("读卡失败"));
  } else if (type == "PrintMemberCard") {
    children.Text(0);  // child 0 must be there, though nothing reads it
    const std::string cardNo = children.Text(1), printText = children.Text(2);
    const bool ok = device != nullptr && device->PrintCard(cardNo, printText);
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "打印卡成功" : "打印卡失败";
    WriteLine(ok ? "打印卡成功" : "打印卡失败");
  } else {
    return;
  }
  SendResponse(worker, response);
}
