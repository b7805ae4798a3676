#include "DoorlockMessageHandlerUnit.h"

#include <pugixml.hpp>

#include <exception>

#include "BaseDoorlockUnit.h"
#include "CardBlockUnit.h"
#include "EncoderClaimUnit.h"
#include "EncoderRoutingUnit.h"
#include "GlobalUnit.h"
#include "IssueCardUnit.h"
#include "MessageXmlUnit.h"
#include "OperatorStatusUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"

namespace {

using IssueRequest = TRequestChildren;

// The issue request: the stay as asked, moved by the delays; true when the card was written.
bool IssueCard(const IssueRequest& request, int encoder, int64_t& cardNo) {
  TIssueCard card;
  card.Encoder = encoder;
  card.RegisterId = request.Text(1);
  card.RoomBuildingCode = request.Text(2);
  card.RoomFloorCode = request.Text(3);
  card.RoomNo = request.Text(4);
  card.GuestName = request.Text(5);
  card.CheckIn = MinusDelay(ParseRequestDateTime(request.Text(6) + " " + request.Text(7)));
  card.CheckOut = IncMinutes(ParseRequestDateTime(request.Text(8) + " " + request.Text(9)), SysOption->DelayMinutes2);
  card.IsCopy = ParseRequestBool(request.Text(10));
  if (request.Count() > 11) KeepConnection = ParseRequestBool(request.Text(11));
  return IssueGuestCard(card, cardNo);
}

}  // namespace

std::string TDoorlockMessageHandler::ResponseToXml(const TResponse& r) {
  return "<DoorResponse><RequestID>" + r.RequestID + "</RequestID><ResultCode>" + r.ResultCode +
         "</ResultCode><ResultMessage>" + r.ResultMessage + "</ResultMessage><CardNo>" + std::to_string(r.CardNo) +
         "</CardNo></DoorResponse>";
}

void TDoorlockMessageHandler::SendResponse(TConnection& worker, const TResponse& response) {
  std::string bytes = ResponseToXml(response);
  bytes.push_back('\0');
  try {
    worker.Write(bytes);
  } catch (const std::exception& e) {
    WriteLine(e.what());
  }
}

void TDoorlockMessageHandler::HandleMessage(TConnection& worker, const std::string& text) {
  // The encoder of the peer's desk; with several, every line names it.
  const int encoder = EncoderForPeer(worker.PeerAddress());
  const std::string prefix = EncoderPrefix(encoder);
  const auto Log = [&prefix](const std::string& line) { WriteLine(prefix + line); };
  WriteMessage(prefix + "收到消息: ", text);

  pugi::xml_document document;
  const pugi::xml_node root = ParseRequestRoot(document, text);

  TResponse response;
  const std::string type = RequestType(root);
  Log("执行操作->");
  TBaseDoorlock* device = DoorlockForEncoder(encoder);
  // One card request at a time on an encoder, held for the request's device
  // and record-store steps, not while its answer is written. A read waits its
  // turn, ahead of the operator's; a write never waits behind another front
  // end's key, which it would overwrite: it fails at once. A test card under
  // way is waited for a few seconds: the PMS has no busy answer.
  // When the listener stops, a request still waiting for the encoder gives up
  // without touching it and is answered as failed.
  std::optional<TEncoderClaim> claim;
  bool busy = false;
  const std::string who = "PMS " + worker.PeerAddress() + " " + type;
  const std::stop_token stopping = worker.Stopping();
  if (type == "ReadCard" || type == "IssueCard" || type == "EraseCard") {
    claim = type == "ReadCard" ? ClaimEncoder(encoder, TClaimPriority::Pms, who, stopping)
                               : ClaimEncoderToWrite(encoder, TClaimPriority::Pms, who, stopping);
    busy = !claim;
    if (busy && stopping.stop_requested())
      Log("接口监听服务器正在停止，本请求未执行");
    else if (busy)
      Log("编码器正在写另一张卡，本请求未执行（" + EncoderClaimHolder(encoder) + "）");
  }

  if (type == "IssueCard") {
    const IssueRequest request(root);
    int64_t cardNo = 0;
    const bool ok = !busy && IssueCard(request, encoder, cardNo);
    const std::string room = request.Text(4);
    response.ResultCode = ok ? "200" : "500";
    // The PMS's clerk must learn that retrying cannot help: the operator has to act.
    response.ResultMessage = ok ? "发卡成功" : !busy && LastIssueCounterNotSaved() ? "发卡失败：卡序号无法保存" : "发卡失败";
    response.CardNo = cardNo;
    if (ok) CountCardIssued();
    claim.reset();
    Log("房间(" + room + (ok ? ")发卡成功" : ")发卡失败"));
    SendResponse(worker, response);
  } else if (type == "ReadCard") {
    int64_t cardNo = 0;
    const bool ok = !busy && device != nullptr && device->ReadCard(cardNo);
    claim.reset();
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "读卡成功" : "读卡失败";
    response.CardNo = ok ? cardNo : 0;
    Log(ok ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败"));
    SendResponse(worker, response);
  } else if (type == "EraseCard") {
    const bool ok = !busy && device != nullptr && device->EraseCard();
    claim.reset();
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "注销卡成功 " : "注销卡失败 ";
    Log(ok ? "注销卡成功" : "注销卡失败");
    SendResponse(worker, response);
  } else {
    // No answer goes out: the line must not read as an empty answer sent.
    Log("未返回数据：无法识别的操作类型(" + type + ")");
    Log("完成一次操作");
    return;
  }

  Log("返回数据:" + ResponseToXml(response));
  Log("完成一次操作");
}
