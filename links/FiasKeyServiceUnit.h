// What the lock system does with the PMS's key records: KR makes a key on the
// issue path of the XML requests (duplicates, record store, delays, counter,
// log lines alike), KD is acknowledged, KZ reads the card on the encoder. Each
// runs on the calling thread and gives the answer record; values are UTF-8.
// An answer carries the request's KC, WS, G#, DA and TI (DA and TI of now when
// the request had none): without request ids, the PMS pairs them so. A KZ
// answer's G# is the stay of the card read, and absent when none is named.
#pragma once

#include <optional>
#include <string>

#include "FiasOptionsUnit.h"
#include "FiasRecordUnit.h"

// The encoder a request names by KC: its number when an encoder of that number
// is installed, else nullopt (the request is answered at once, without an exchange).
std::optional<int> RequestEncoder(const TFiasRecord& request);

// "UR" answer for a request whose KC names no encoder.
TFiasRecord AnswerUnknownEncoder(const TFiasRecord& request);
// "BY" answer for a request whose encoder another request holds (any front end's).
TFiasRecord AnswerBusy(const TFiasRecord& request);
// "UR" answer for a key record that did not read: `salvaged` is what could be
// read of it (SalvageFiasRecord), `reason` why it did not.
TFiasRecord AnswerUnreadable(const TFiasRecord& salvaged, const std::string& reason);

TFiasRecord AnswerKeyRequest(const TFiasRecord& request, const TFiasOptions& options, const TRoomMap& rooms);
TFiasRecord AnswerKeyDelete(const TFiasRecord& request);
TFiasRecord AnswerKeyRead(const TFiasRecord& request, const TRoomMap& rooms);

// DA and TI of now: YYMMDD, HHMMSS.
std::string FiasDate();
std::string FiasTime();
// At most 40 printable ASCII characters, as the clerk's screen shows them.
std::string ClearText(const std::string& text);
