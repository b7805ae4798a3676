// Police guest queries (interface mode 2): every message, whatever it holds,
// asks PoliceDevice for the current guest and is answered with a
// PoliceResponse document, empty when there is no guest.
#pragma once

#include <optional>
#include <string>

#include "TcpServerUnit.h"

struct TGuest;

class TPoliceMessageHandler : public TMessageHandler {
 public:
  // Raises only when the guest's GenderID is not an integer; the listener
  // then closes the connection without a response.
  void HandleMessage(TConnection& worker, const std::string& text) override;

  // The Guest element, every device value escaped; also what the main
  // window's test action shows. Throws ERequestError when GenderID is not an integer.
  static std::string GuestXml(const TGuest& guest);
  // The whole response text; an empty PoliceResponse for no guest.
  static std::string ResponseText(const std::optional<TGuest>& guest);

 private:
  // Logs and writes the response; a write error is dropped without a log line.
  static void SendResponse(TConnection& worker, const std::optional<TGuest>& guest);
};
