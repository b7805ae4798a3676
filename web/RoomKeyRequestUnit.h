// The cloud PMS's key request (POST .../fof/v1/hotels/{hotelId}/roomKeysOutbound)
// as data: its body read against the public contract, the card it asks for,
// and the answer's body. Pure: no device, store, clock or option file.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "DateTimeUnit.h"
#include "FiasOptionsUnit.h"
#include "IssueCardUnit.h"

struct TRoomKeyRequest {
  nlohmann::json Body;  // as sent: the answer echoes its fields
  std::string KeyType, EncoderId, EncoderTerminal, RoomKeyType, KeyUserType, KeyRequestTime;
  std::string RoomId, UserId, ReservationId;  // "" when absent
  std::optional<std::string> ValidityStart, ValidityEnd;
  long long NoOfKeys = 1;
  bool HasAdditionalRooms = false, HasKeyOptions = false;  // lists with entries
};

// The request, or nullopt with `detail` (for the 400 answer) when the body is
// not the contract: not a JSON object, a required field missing, a field of
// the wrong type, a keyType the contract does not name, a date-time that
// does not read.
std::optional<TRoomKeyRequest> ParseRoomKeyRequest(std::string_view body, std::string& detail);

// An ISO 8601 date-time ("2026-12-16T14:00:00.000Z", "...+08:00"; without an
// offset it is the lock's local time) as the lock's local time.
std::optional<TDateTime> LocalDateTimeOf(std::string_view text);
// A local time as UTC, "2026-12-16T14:00:00.000Z".
std::string UtcDateTimeText(TDateTime local);

enum class TKeyAction { MakeKey, Read, Remove, Refuse };

struct TKeyPlan {
  TKeyAction Action = TKeyAction::Refuse;
  TIssueCard Card;       // MakeKey: the card as it goes onto the issue path
  std::string Refusal;   // Refuse: the clerk's text (answered UR)
};

// What the request asks of the lock: the card of a New, Lost, Duplicate or
// ReEncode (times converted, moved by the delays as an XML issue's are), or
// the reason it is refused. `encoder` is the request's encoder, already known.
TKeyPlan PlanRoomKey(const TRoomKeyRequest& request, const TRoomMap& rooms, TDateTime now, int encoder,
                     int delayMinutes, int delayMinutes2);

// The 201 body: the request's echoed fields with responseCode and
// responseText; `cardNo` > 0 goes into keyTrack. Start and end are the key's
// validity as written (0: the request's own values).
nlohmann::json RoomKeyAnswer(const TRoomKeyRequest& request, const std::string& code, const std::string& text,
                             TDateTime now, long long cardNo = 0, TDateTime start = 0, TDateTime end = 0);

// The 4xx body: type, title, status, detail.
nlohmann::json ErrorBody(int status, const std::string& title, const std::string& detail);
