// Hand card requests from the PMS (interface mode 4): issue, read or erase a
// hand card through HandDevice, answered with a DoorResponse document.
#pragma once

#include <string>

#include "TcpServerUnit.h"

class THandMessageHandler : public TMessageHandler {
 public:
  // The hand card answer; its own type, apart from the other handlers' records.
  struct TResponse {
    std::string RequestID;  // never filled
    std::string ResultCode;
    std::string ResultMessage;
    std::string HandNo;
  };

  // Raises only for a message that is not XML or has no root; the listener
  // then closes the connection without a response. The children are never
  // read. An unknown type is logged with an empty response and not answered.
  void HandleMessage(TConnection& worker, const std::string& text) override;

  // Every value is escaped.
  static std::string ResponseToXml(const TResponse& response);

 private:
  // A write error is logged, not raised.
  static void SendResponse(TConnection& worker, const TResponse& response);
};
