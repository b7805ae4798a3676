// Watches the encoder and tells the PMS client the number of each card laid on it.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "PmsClientUnit.h"

// Whether an encoder has a reader, and the PMS client it reports to: encoder
// 1's are AutoReadDoorCard, PmsServer and PmsServerPort of the system
// options, encoder N's those of its [EncoderN] section.
struct TReaderSettings {
  bool On = false;
  std::string PmsServer;
  int PmsServerPort = 0;
};
TReaderSettings ReaderSettingsOf(int encoder);

// True on a reader's own thread: its polls retry a missing encoder's port at most once a second.
bool OnAutoReaderThread();

class TAutoReadDoorCard {
 public:
  // Checks that the PMS client answers (telling the operator once when it
  // does not), then starts polling the encoder (DoorlockForEncoder, read anew
  // at every poll).
  explicit TAutoReadDoorCard(int encoder = 1);
  TAutoReadDoorCard(int encoder, TReaderSettings settings);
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

  void Log(const std::string& text) const;

  const int encoder_;
  const TReaderSettings settings_;
  std::unique_ptr<TPmsClient> PmsClient;
  int64_t LastCardNo = 0;
  int64_t CardNo = 0;
  std::jthread thread_;  // last: started once everything above exists
};
