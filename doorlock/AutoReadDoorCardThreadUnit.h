// Watches the encoder and tells the PMS client the number of each card laid on it.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "PmsClientUnit.h"

class TAutoReadDoorCard {
 public:
  // Checks that the PMS client answers (telling the operator once when it
  // does not), then starts polling DoorlockDevice.
  TAutoReadDoorCard();
  // Stops and joins: waits at most for the exchange under way.
  ~TAutoReadDoorCard();
  TAutoReadDoorCard(const TAutoReadDoorCard&) = delete;
  TAutoReadDoorCard& operator=(const TAutoReadDoorCard&) = delete;

  // The notification for one card number.
  static std::string NotificationText(int64_t cardNo);

 private:
  void CreatePmsClient();
  void Execute(std::stop_token stop);
  void NotifyPms();

  std::unique_ptr<TPmsClient> PmsClient;
  int64_t LastCardNo = 0;
  int64_t CardNo = 0;
  std::jthread thread_;  // last: started once everything above exists
};
