// The cloud PMS key operation on the HTTPS server: Basic authorization,
// the hotel id, the encoder's claim, and the key on the same issue path,
// record store, counter and log lines as an XML issue.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "FiasOptionsUnit.h"
#include "HttpsServerUnit.h"

struct TRoomKeysSettings {
  std::string HotelId;
  std::string ApiUser, ApiPassword;  // the password as stored: an Argon2id hash
  std::map<std::string, int> EncoderIds;  // [EncoderN] Id (default "N") → N
  TRoomMap Rooms;                         // the key link's room map, when it has one
};

// The settings from Option.ini ([HttpsServer], [EncoderN] Id, [FiasLink] RoomMap);
// problems are operator notices.
TRoomKeysSettings LoadRoomKeysSettings(const std::string& programFolder, const THttpsServerOptions& options);

// Every key is answered within this, whatever the encoder or the store does:
// the cloud PMS gives up at 20 s.
inline constexpr std::chrono::milliseconds kKeyAnswerBound{18000};

class TRoomKeysOutbound;
// Adds POST .../fof/v1/hotels/{hotelId}/roomKeysOutbound to `server`. The
// returned object owns the keys still running past their answer; it is
// destroyed after the server stops (it waits for them).
std::shared_ptr<TRoomKeysOutbound> AddRoomKeysOutbound(THttpsServer& server, TRoomKeysSettings settings);
