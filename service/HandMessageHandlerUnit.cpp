#include "HandMessageHandlerUnit.h"

#include <exception>

#include "BaseHandUnit.h"
#include "GlobalUnit.h"
#include "MessageXmlUnit.h"

namespace {

using HandOperation = bool (TBaseHandCard::*)(std::string&);

struct THandRequest {
  const char* type;
  HandOperation operation;
  const char* successMessage;
  const char* successLog;
  const char* failureMessage;
  const char* failureLog;
  bool numberInLog;      // the success line ends with the card's number
  bool numberOnFailure;  // the answer carries the device's number even when it failed
};

// The erase messages end in one blank that the log lines do not have; the
// issue failure reads 发 where its success reads 写, and its log line lacks 卡.
constexpr THandRequest kRequests[] = {
    {"IssueHand", &TBaseHandCard::WriteHand, "写手牌卡成功", "写手牌卡成功", "发手牌卡失败", "发手牌失败", false,
     true},
    {"ReadHand", &TBaseHandCard::ReadHand, "读手牌卡成功", "读手牌成功，卡号为：", "读手牌卡失败", "读手牌失败", true,
     false},
    {"EraseHand", &TBaseHandCard::EraseHand, "注销手牌成功 ", "注销手牌成功", "注销手牌失败 ", "注销手牌失败",
     false, false},
};

}  // namespace

std::string THandMessageHandler::ResponseToXml(const TResponse& r) {
  return "<DoorResponse><RequestID>" + XmlEscape(r.RequestID) + "</RequestID><ResultCode>" +
         XmlEscape(r.ResultCode) + "</ResultCode><ResultMessage>" + XmlEscape(r.ResultMessage) +
         "</ResultMessage><HandNo>" + XmlEscape(r.HandNo) + "</HandNo></DoorResponse>";
}

void THandMessageHandler::SendResponse(TConnection& worker, const TResponse& response) {
  std::string bytes = ResponseToXml(response);
  bytes.push_back('\0');
  try {
    worker.Write(bytes);
  } catch (const std::exception& e) {
    WriteLine(e.what());
  }
}

void THandMessageHandler::HandleMessage(TConnection& worker, const std::string& text) {
  WriteMessage("收到消息: ", text);

  pugi::xml_document document;
  const std::string type = RequestType(ParseRequestRoot(document, text));
  WriteLine("执行操作->");

  TResponse response;
  for (const THandRequest& request : kRequests) {
    if (type != request.type) continue;
    std::string handNo;
    TBaseHandCard* device = HandDevice;
    const bool ok = device != nullptr && (device->*request.operation)(handNo);
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? request.successMessage : request.failureMessage;
    if (ok || request.numberOnFailure) response.HandNo = handNo;
    if (!ok) WriteLine(request.failureLog);
    else WriteLine(request.successLog + (request.numberInLog ? handNo : std::string()));
    SendResponse(worker, response);
    break;
  }

  WriteLine("返回数据:" + ResponseToXml(response));
  WriteLine("完成一次操作");
}
