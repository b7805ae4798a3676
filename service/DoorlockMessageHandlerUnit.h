// Door lock requests from the PMS: issue, read and erase a guest card,
// answered with a DoorResponse document.
#pragma once

#include <cstdint>
#include <string>

#include "TcpServerUnit.h"

struct TResponse {
  std::string RequestID;  // never filled
  std::string ResultCode;
  std::string ResultMessage;
  int64_t CardNo = 0;
};

class TDoorlockMessageHandler : public TMessageHandler {
 public:
  // Raises for a message that is not XML or an issue request it cannot read;
  // the listener then closes the connection without a response.
  void HandleMessage(TConnection& worker, const std::string& text) override;

  static std::string ResponseToXml(const TResponse& response);
  // Writes the response and its NUL; a write error is logged, not raised.
  static void SendResponse(TConnection& worker, const TResponse& response);
};
