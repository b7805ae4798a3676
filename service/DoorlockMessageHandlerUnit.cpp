#include "DoorlockMessageHandlerUnit.h"

#include <pugixml.hpp>

#include <exception>
#include <stdexcept>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "CardBlockUnit.h"
#include "GlobalUnit.h"
#include "IssueRecordStoreUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"

namespace {

// Blanks and control characters around the type are not part of it.
std::string TrimType(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

class EXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IssueRequest {
  std::vector<pugi::xml_node> children;  // element children in document order

  std::string Text(size_t i) const {
    if (i >= children.size()) throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
    return children[i].text().get();
  }
};

// The issue algorithm; true when the card was written.
bool IssueCard(const IssueRequest& request, int64_t& cardNo) {
  const std::string registerId = request.Text(1);
  const std::string building = request.Text(2);
  const std::string floor = request.Text(3);
  const std::string room = request.Text(4);
  const std::string guestName = request.Text(5);
  // Widened before it is negated: the most negative value has no 32-bit negation.
  const long long checkInShift = -static_cast<long long>(SysOption->DelayMinutes);
  const TDateTime checkIn =
      IncMinutes(ParseRequestDateTime(request.Text(6) + " " + request.Text(7)), checkInShift);
  const TDateTime checkOut =
      IncMinutes(ParseRequestDateTime(request.Text(8) + " " + request.Text(9)), SysOption->DelayMinutes2);
  const bool isCopy = ParseRequestBool(request.Text(10));
  if (request.children.size() > 11) KeepConnection = ParseRequestBool(request.Text(11));

  const std::string roomKey = building + floor + room;
  TIssueRecordStore& store = RecordStore();
  TDateTime cardCheckIn = checkIn;
  if (SysOption->UseNativeDoorlockDb) {
    if (isCopy) {
      cardCheckIn = store.GetLastCheckInTime(roomKey);
      if (cardCheckIn == 0) {
        cardCheckIn = IncMinutes(Now(), checkInShift);
        store.AddRoom(roomKey, cardCheckIn);
      }
    } else {
      cardCheckIn = IncMinutes(Now(), checkInShift);
    }
  }

  bool written = false;
  if (TBaseDoorlock* device = DoorlockDevice.load())
    written = device->WriteCard(registerId, building, floor, room, guestName, cardCheckIn, cardCheckIn, checkOut,
                                checkOut, isCopy, cardNo);

  if (written && SysOption->UseNativeDoorlockDb && !isCopy) store.UpdateLastCheckInTime(roomKey, cardCheckIn);
  if (SysOption->SaveDoorlockRecord)
    store.AddIssueCardRecord(registerId, std::to_string(cardNo), roomKey, 1, cardCheckIn, checkIn, checkOut, isCopy,
                             guestName, Now());
  return written;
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
  WriteLine("收到消息: \r\n" + text);

  pugi::xml_document document;
  // No DTD is read and no entity beyond the five predefined ones is expanded.
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), pugi::parse_default,
                                                             pugi::encoding_utf8);
  const pugi::xml_node root = document.document_element();
  if (!parsed) throw EXmlError(std::string("XML error: ") + parsed.description());
  if (!root) throw EXmlError("XML error: no root element");

  TResponse response;
  const std::string type = TrimType(root.attribute("type").value());
  WriteLine("执行操作->");
  TBaseDoorlock* device = DoorlockDevice.load();

  if (type == "IssueCard") {
    IssueRequest request;
    for (pugi::xml_node child : root.children())
      if (child.type() == pugi::node_element) request.children.push_back(child);
    int64_t cardNo = 0;
    const bool ok = IssueCard(request, cardNo);
    const std::string room = request.Text(4);
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "发卡成功" : "发卡失败";
    response.CardNo = cardNo;
    WriteLine("房间(" + room + (ok ? ")发卡成功" : ")发卡失败"));
    SendResponse(worker, response);
  } else if (type == "ReadCard") {
    int64_t cardNo = 0;
    const bool ok = device != nullptr && device->ReadCard(cardNo);
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "读卡成功" : "读卡失败";
    response.CardNo = ok ? cardNo : 0;
    WriteLine(ok ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败"));
    SendResponse(worker, response);
  } else if (type == "EraseCard") {
    const bool ok = device != nullptr && device->EraseCard();
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? "注销卡成功 " : "注销卡失败 ";
    WriteLine(ok ? "注销卡成功" : "注销卡失败");
    SendResponse(worker, response);
  }

  WriteLine("返回数据:" + ResponseToXml(response));
  WriteLine("完成一次操作");
}
