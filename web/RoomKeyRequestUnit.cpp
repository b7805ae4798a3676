/*
 * Turns the body of a key request into a checked struct, that struct into a plan for the encoder,
 * and the outcome into JSON bodies. A request passes ParseRoomKeyRequest first, then PlanRoomKey,
 * then RoomKeyAnswer; a body that fails the first step gets only a detail text for the caller's
 * error answer. The order matters, because PlanRoomKey converts the validity texts again without
 * testing the result and relies on the parser having read them. Date-times are handled as local
 * times inside and as UTC text in the answers.
 */
#include "RoomKeyRequestUnit.h"

#include <cstdio>
#include <set>
#include <vector>
#include <ctime>

using nlohmann::json;

namespace {

// Compared with the exact case. PlanRoomKey has a branch for each name except New, Lost, Duplicate
// and ReEncode, which run on to the card; a name added here without a branch there would make a
// key too.
constexpr const char* kKeyTypes[] = {"New", "Lost", "Duplicate", "ReEncode", "OneShot",
                                     "Read", "Remove", "ModifyStay", "RoomMove"};
// Within the clock's nanosecond range (1678 to 2262) with room for offsets;
// a card's two-digit year means nothing outside a century anyway.
constexpr int kMinYear = 1971, kMaxYear = 2199;

// Reads exactly n digits, with no sign or space, so that "2026-12" at 5 for 2 gives 12. A text
// that is too short returns false, which lets callers ask past its end. After a failure value may
// hold a part of the number.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The month is tested before it indexes kDays. Century years are leap only when divisible by 400:
// 29 February reads in 2000 but not in 2100.
bool ValidDay(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A required text field; false with `detail` when absent or not a string.
bool RequiredText(const json& body, const char* name, std::string& value, std::string& detail) {
  // A JSON null counts as missing here, while an empty string passes as a value.
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    detail = std::string("The required field ") + name + " is missing";
    return false;
  }
  if (!it->is_string()) {
    detail = std::string("The field ") + name + " must be a string";
    return false;
  }
  value = it->get<std::string>();
  return true;
}

// Absent and null both succeed and leave value unset. An empty string does set it, so an empty
// keyValidityStart later fails as a date-time instead of counting as absent.
bool OptionalText(const json& body, const char* name, std::optional<std::string>& value, std::string& detail) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    detail = std::string("The field ") + name + " must be a string";
    return false;
  }
  value = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<TDateTime> LocalDateTimeOf(std::string_view s) {
  // YYYY-MM-DDTHH:MM[:SS[.fff...]][Z|+hh:mm|-hh:mm]
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first Digits call checks its own bounds; the length test must come next, since the
  // separators after it are indexed directly.
  if (!Digits(s, 0, 4, year) || s.size() < 16 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute))
    return std::nullopt;
  // 16 is the length of "YYYY-MM-DDTHH:MM", the shortest text accepted. Whatever follows must be
  // seconds, an offset or both.
  std::size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    if (!Digits(s, at + 1, 2, second)) return std::nullopt;
    at += 3;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      ++at;
      // A fraction needs at least one digit and is dropped, not rounded: 14:00:59.999 reads as
      // 14:00:59.
      const std::size_t first = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == first) return std::nullopt;
    }
  }
  // Digits only limits the count of figures, so the ranges are tested here, before any conversion:
  // timegm would silently carry 31 April over to 1 May. A leap second (60) is refused.
  if (year < kMinYear || year > kMaxYear || !ValidDay(year, month, day) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  if (at == s.size()) {
    // No offset: already the lock's local time.
    return EncodeDateTime({year, month, day, hour, minute, second, 0});
  }
  long offset = 0;
  if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (s[at] == '+' || s[at] == '-') {
    // The colon is optional but the minutes are not: "+08:00" and "+0800" read, "+08" does not.
    // The length test refuses any text after the offset.
    int oh = 0, om = 0;
    if (!Digits(s, at + 1, 2, oh)) return std::nullopt;
    std::size_t next = at + 3;
    if (next < s.size() && s[next] == ':') ++next;
    if (!Digits(s, next, 2, om) || next + 2 != s.size() || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60L + om) * 60L * (s[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // timegm takes the fields as if they were UTC, so the offset is subtracted: 14:00 at +08:00 has
  // offset 28800 and gives 06:00 UTC, and 14:00 at -05:00 gives 19:00 UTC.
  const std::time_t utc = timegm(&parts) - offset;
  return ToDateTime(std::chrono::system_clock::from_time_t(utc));
}

std::string UtcDateTimeText(TDateTime local) {
  const TDateTimeParts p = DecodeDateTime(local);
  std::tm parts{};
  parts.tm_year = p.Year - 1900;
  parts.tm_mon = p.Month - 1;
  parts.tm_mday = p.Day;
  parts.tm_hour = p.Hour;
  parts.tm_min = p.Minute;
  parts.tm_sec = p.Second;
  // With -1 mktime decides from the time zone's rules whether summer time applies; a fixed 0 would
  // put summer times an hour off in a zone that has it.
  parts.tm_isdst = -1;
  const std::time_t t = std::mktime(&parts);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Stops at the first fault and puts it into detail; on success detail is left as it was.
std::optional<TRoomKeyRequest> ParseRoomKeyRequest(std::string_view text, std::string& detail) {
  TRoomKeyRequest r;
  // A name given twice would be read as its last value by us and perhaps as its
  // first by whoever checked the request: such a body is not the contract.
  std::vector<std::set<std::string>> names;
  std::string twice;
  // Keeps one set of names for each object still open, so only a repeat within the same object
  // counts: two reservationIdList entries may both have an id. Only the first repeated name is
  // kept for the message.
  const json::parser_callback_t noNameTwice = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) names.emplace_back();
    else if (event == json::parse_event_t::object_end && !names.empty()) names.pop_back();
    else if (event == json::parse_event_t::key && !names.empty() && !names.back().insert(parsed.get<std::string>()).second &&
             twice.empty())
      twice = parsed.get<std::string>();
    // Returning false would make the parser drop the value; this callback only watches.
    return true;
  };
  // The last argument turns exceptions off: a syntax error comes back as a discarded value, tested
  // below.
  r.Body = json::parse(text.begin(), text.end(), noNameTwice, false);
  // A body that repeats a name and then breaks off is reported as not JSON, not as a repeat.
  if (!twice.empty() && !r.Body.is_discarded()) {
    detail = "The field " + twice + " is given more than once";
    return std::nullopt;
  }
  if (r.Body.is_discarded()) {
    detail = "The body is not JSON";
    return std::nullopt;
  }
  if (!r.Body.is_object()) {
    detail = "The body is not a JSON object";
    return std::nullopt;
  }
  const json& b = r.Body;
  if (!RequiredText(b, "keyType", r.KeyType, detail) || !RequiredText(b, "encoderId", r.EncoderId, detail) ||
      !RequiredText(b, "encoderTerminal", r.EncoderTerminal, detail) ||
      !RequiredText(b, "roomKeyType", r.RoomKeyType, detail) ||
      !RequiredText(b, "keyUserType", r.KeyUserType, detail) ||
      !RequiredText(b, "keyRequestTime", r.KeyRequestTime, detail))
    return std::nullopt;
  // Only tested for being readable; the text itself is kept and the converted time is not used.
  if (!LocalDateTimeOf(r.KeyRequestTime)) {
    detail = "The field keyRequestTime is not an ISO 8601 date-time: " + r.KeyRequestTime;
    return std::nullopt;
  }
  bool known = false;
  for (const char* type : kKeyTypes) known = known || r.KeyType == type;
  if (!known) {
    detail = "keyType " + r.KeyType + " is not one of New, Lost, Duplicate, ReEncode, OneShot, Read, Remove, "
             "ModifyStay, RoomMove";
    return std::nullopt;
  }
  std::optional<std::string> roomId, userId;
  if (!OptionalText(b, "roomId", roomId, detail) || !OptionalText(b, "userId", userId, detail) ||
      !OptionalText(b, "keyValidityStart", r.ValidityStart, detail) ||
      !OptionalText(b, "keyValidityEnd", r.ValidityEnd, detail))
    return std::nullopt;
  r.RoomId = roomId.value_or("");
  r.UserId = userId.value_or("");
  for (const auto& [name, value] : {std::pair{"keyValidityStart", &r.ValidityStart},
                                    std::pair{"keyValidityEnd", &r.ValidityEnd}}) {
    if (value->has_value() && !LocalDateTimeOf(**value)) {
      detail = std::string("The field ") + name + " is not an ISO 8601 date-time: " + **value;
      return std::nullopt;
    }
  }
  // Absent or null leaves the default of 1. A fraction such as 1.0 is refused as a wrong type,
  // while 0 or 2 passes here and is turned down by PlanRoomKey.
  if (const auto it = b.find("noOfKeys"); it != b.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      detail = "The field noOfKeys must be an integer";
      return std::nullopt;
    }
    r.NoOfKeys = it->get<long long>();
  }
  // What a card of this lock cannot carry is named, never dropped: a list
  // with entries, whatever they hold (their shape is checked only so far).
  for (const auto& [name, has] : {std::pair{"additionalRooms", &r.HasAdditionalRooms},
                                  std::pair{"keyOptions", &r.HasKeyOptions}}) {
    const auto it = b.find(name);
    if (it == b.end() || it->is_null()) continue;
    if (!it->is_array()) {
      detail = std::string("The field ") + name + " must be a list";
      return std::nullopt;
    }
    *has = !it->empty();
  }
  if (const auto it = b.find("reservationIdList"); it != b.end() && !it->is_null()) {
    if (!it->is_array()) {
      detail = "The field reservationIdList must be a list of {id, type}";
      return std::nullopt;
    }
    // With a confirmation 55, then reservations 77 and 88, the id is first 55, then 77 replaces it
    // and sets the flag, and 88 changes nothing.
    bool reservationTyped = false;
    for (const json& entry : *it) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) {
        detail = "Each reservationIdList entry must be an object with a string id";
        return std::nullopt;
      }
      // The first reservation id listed; a confirmation number only when there is none.
      const std::string type = entry.value("type", "");
      if (r.ReservationId.empty() || (type == "Reservation" && !reservationTyped))
        r.ReservationId = entry["id"].get<std::string>();
      reservationTyped = reservationTyped || type == "Reservation";
    }
  }
  return r;
}

// The order of the checks decides what each key type must supply: Remove returns before the key
// count, Read before the room and the validity, and only the types that write a key need all of
// them.
TKeyPlan PlanRoomKey(const TRoomKeyRequest& r, const TRoomMap& rooms, TDateTime now, int encoder, int delayMinutes,
                     int delayMinutes2) {
  TKeyPlan plan;
  const auto refuse = [&](std::string text) {
    plan.Action = TKeyAction::Refuse;
    plan.Refusal = std::move(text);
    return plan;
  };
  if (r.RoomKeyType != "HardKey")
    return refuse("Only card keys (roomKeyType HardKey) are made here, not " + r.RoomKeyType);
  if (r.KeyUserType != "Guest")
    return refuse("keyUserType " + r.KeyUserType + ": only guest keys (keyUserType Guest) are made here");
  if (r.KeyType == "Remove") {
    plan.Action = TKeyAction::Remove;
    return plan;
  }
  if (r.KeyType == "OneShot") return refuse("One-shot keys are not made by this lock: make a key for the reservation");
  if (r.KeyType == "ModifyStay" || r.KeyType == "RoomMove")
    return refuse(r.KeyType + " needs an online lock: make a new key (New) for the room instead");
  // Applies to Read as well, but not to Remove, which has returned by now.
  if (r.NoOfKeys != 1) return refuse("One key per request: send noOfKeys 1 and ask again for each further key");
  if (r.KeyType == "Read") {
    plan.Action = TKeyAction::Read;
    return plan;
  }
  if (r.HasAdditionalRooms)
    return refuse("additionalRooms: a card of this lock opens one room; make a key for each further room");
  if (r.HasKeyOptions) return refuse("keyOptions: this lock's cards carry no access options; send the key without them");
  if (r.RoomId.empty()) return refuse("The request names no room (roomId)");
  const std::optional<TCardRoom> room = rooms.Find(r.RoomId);
  if (!room) return refuse("Room " + r.RoomId + " is not in the lock's room map: ask the lock administrator");
  if (!r.ValidityStart || !r.ValidityEnd)
    return refuse("The key's validity (keyValidityStart and keyValidityEnd) is missing");
  // Dereferenced without a test: the parser has already refused texts that do not read.
  const TDateTime start = *LocalDateTimeOf(*r.ValidityStart);
  const TDateTime end = *LocalDateTimeOf(*r.ValidityEnd);
  // Both tests use the requested times, before the delays are applied, so a delay cannot rescue a
  // stay that has ended.
  if (end <= start) return refuse("The key ends (" + *r.ValidityEnd + ") before it starts (" + *r.ValidityStart + ")");
  if (end <= now) return refuse("The key's end (" + *r.ValidityEnd + ") has passed: check the departure");
  // The card holds two-digit years: 2100 would be written as 2000, a dead key.
  if (DecodeDateTime(IncMinutes(end, delayMinutes2)).Year > 2099 || DecodeDateTime(start).Year < 2000)
    return refuse("The card holds dates of 2000 to 2099 only: check the key's validity");

  plan.Action = TKeyAction::MakeKey;
  TIssueCard& card = plan.Card;
  card.Encoder = encoder;
  card.RegisterId = r.ReservationId;
  card.RoomBuildingCode = room->Building;
  card.RoomFloorCode = room->Floor;
  card.RoomNo = room->Room;
  // The delays widen the stay on both sides: with 30 and 60 minutes, a stay from 14:00 to 12:00
  // goes onto the card as 13:30 to 13:00.
  card.CheckIn = IncMinutes(start, -static_cast<long long>(delayMinutes));
  card.CheckOut = IncMinutes(end, delayMinutes2);
  // New and Lost are the two types left that are not copies.
  card.IsCopy = r.KeyType == "Duplicate" || r.KeyType == "ReEncode";
  card.KeepsFutureStart = true;
  return plan;
}

json RoomKeyAnswer(const TRoomKeyRequest& r, const std::string& code, const std::string& text, TDateTime now,
                   long long cardNo, TDateTime start, TDateTime end) {
  json a = json::object();
  a["responseCode"] = code;
  if (!text.empty()) a["responseText"] = text;
  a["roomId"] = r.RoomId;
  a["encoderTerminal"] = r.EncoderTerminal;
  a["roomKeyType"] = r.RoomKeyType;
  a["keyUserType"] = r.KeyUserType;
  // As written on the card, in minutes; before a key is made, as requested.
  a["keyValidityStart"] = start != 0 ? UtcDateTimeText(CardMinute(start)) : r.ValidityStart.value_or("");
  // Zero means no time was written, and then the request's text goes back unchanged, in whatever
  // offset it came, or "" when it had none.
  a["keyValidityEnd"] = end != 0 ? UtcDateTimeText(CardMinute(end)) : r.ValidityEnd.value_or("");
  a["keyCreationTime"] = UtcDateTimeText(now);
  a["encoderId"] = r.EncoderId;
  // Copied from the body as sent, so a null is echoed as null and an absent field stays absent.
  for (const char* echoed : {"reservationIdList", "noOfKeys", "additionalRooms", "userId"})
    if (const auto it = r.Body.find(echoed); it != r.Body.end()) a[echoed] = *it;
  // The number goes out as a string: card 1234 gives [{"keyTrack2": "1234"}]. At 0 the field is
  // left out.
  if (cardNo > 0) a["keyTrack"] = json::array({{{"keyTrack2", std::to_string(cardNo)}}});
  return a;
}

// The section number follows from the status: 400 gives 15.5.1 and 404 gives 15.5.5. The sum fits
// the 4xx range only.
json ErrorBody(int status, const std::string& title, const std::string& detail) {
  return {{"type", "https://tools.ietf.org/html/rfc9110#section-15.5." + std::to_string(status - 399)},
          {"title", title},
          {"status", status},
          {"detail", detail}};
}
