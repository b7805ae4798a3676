// Member card requests from the PMS (interface mode 3): write, read or print
// a member card through MemberDevice, answered with a DoorResponse document.
#pragma once

#include <string>

#include "TcpServerUnit.h"

class TMemberMessageHandler : public TMessageHandler {
 public:
  // The member card answer; its own type, apart from the other handlers' records.
  struct TResponse {
    std::string RequestID;  // never filled
    std::string ResultCode;
    std::string ResultMessage;
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
  };

  // Raises for a message that is not XML, lacks a child its type reads, or
  // reads a card with a read mode that is not an integer; the listener then
  // closes the connection without a response. An unknown type is not answered.
  void HandleMessage(TConnection& worker, const std::string& text) override;

  // Password comes last, after Score. Every value is escaped.
  static std::string ResponseToXml(const TResponse& response);

 private:
  // A write error (the PMS has gone) is dropped without a log line.
  static void SendResponse(TConnection& worker, const TResponse& response);
};
