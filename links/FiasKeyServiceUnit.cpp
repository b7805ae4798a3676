#include "FiasKeyServiceUnit.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "BaseDoorlockUnit.h"
#include "CardOutcomeUnit.h"
#include "DateTimeUnit.h"
#include "GlobalUnit.h"
#include "IssueCardUnit.h"
#include "IssueRecordStoreUnit.h"
#include "KeyLookupUnit.h"
#include "OperatorStatusUnit.h"
#include "SysOptionUnit.h"

namespace {

constexpr std::size_t kMaxClearText = 40;

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string Two(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n % 100);
  return text;
}

// The answer's frame: its status and clear text, then the request's KC, WS and
// G# where the request had them. A KZ answer's G# is the read card's stay, never
// the request's: echoed, it would pair the card with whatever stay the PMS named.
TFiasRecord Answer(const std::string& type, const TFiasRecord& request, const std::string& status,
                   const std::string& text) {
  TFiasRecord answer;
  answer.Type = type;
  answer.Add("AS", status).Add("CT", ClearText(text));
  for (const char* id : {"KC", "WS", "G#"})
    if (const auto value = request.Find(id); value && !(type == "KZ" && std::string_view(id) == "G#"))
      answer.Add(id, *value);
  return answer;
}

// The request's DA and TI, which a PMS without request ids pairs the answer by;
// the date and time of now where the request had none.
TFiasRecord& Stamp(TFiasRecord& answer, const TFiasRecord& request) {
  answer.Add("DA", request.Find("DA").value_or(FiasDate())).Add("TI", request.Find("TI").value_or(FiasTime()));
  return answer;
}

TFiasRecord Finished(const std::string& type, const TFiasRecord& request, const std::string& status,
                     const std::string& text) {
  TFiasRecord answer = Answer(type, request, status, text);
  return Stamp(answer, request);
}

std::string AnswerType(const TFiasRecord& request) { return request.Type == "KZ" ? "KZ" : "KA"; }

// A field given twice would be read as its first value here and perhaps as its
// last by the PMS: the id of the first such field, or "".
std::string FieldGivenTwice(const TFiasRecord& request) {
  for (std::size_t i = 0; i < request.Fields.size(); ++i)
    for (std::size_t j = i + 1; j < request.Fields.size(); ++j)
      if (request.Fields[i].first == request.Fields[j].first) return request.Fields[i].first;
  return "";
}

// YYMMDD at 00:00; false when it does not read.
bool DateOf(const std::string& yymmdd, TDateTime& value) {
  if (yymmdd.size() != 6 || !AllDigits(yymmdd)) return false;
  TDateTimeParts parts;
  parts.Year = 2000 + std::stoi(yymmdd.substr(0, 2));
  parts.Month = std::stoi(yymmdd.substr(2, 2));
  parts.Day = std::stoi(yymmdd.substr(4, 2));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (parts.Month < 1 || parts.Month > 12 || parts.Day < 1 || parts.Day > kDays[parts.Month - 1]) return false;
  const bool leap = parts.Year % 4 == 0 && (parts.Year % 100 != 0 || parts.Year % 400 == 0);
  if (parts.Month == 2 && parts.Day == 29 && !leap) return false;
  value = EncodeDateTime(parts);
  return true;
}

// YYMMDD at HH:MM; false when either does not read.
bool DepartureOf(const std::string& gd, const std::string& dt, int defHour, int defMinute, TDateTime& value) {
  TDateTime day = 0;
  if (!DateOf(gd, day)) return false;
  int hour = defHour, minute = defMinute;
  if (!dt.empty()) {
    if (dt.size() != 5 || dt[2] != ':' || !AllDigits(dt.substr(0, 2)) || !AllDigits(dt.substr(3, 2))) return false;
    hour = std::stoi(dt.substr(0, 2));
    minute = std::stoi(dt.substr(3, 2));
  }
  if (hour > 23 || minute > 59) return false;
  value = IncMinutes(day, hour * 60LL + minute);
  return true;
}

// What the clerk is told when the encoder did not write or read the card.
std::pair<std::string, std::string> EncoderFailure(int encoder, const TCardResult& result, bool reading) {
  const std::string n = std::to_string(encoder);
  switch (result.Outcome) {
    case TCardOutcome::NoCard: return {"RY", "No card on encoder " + n + ": insert one"};
    case TCardOutcome::ForeignCard: return {"RY", "Card of another system on encoder " + n};
    case TCardOutcome::NoAnswer:
      if (reading) return {"RY", "Encoder " + n + " does not answer: check it"};
      // The encoder may have written the card before its answer was lost: a
      // second key made on the clerk's retry would leave two valid cards.
      return {"RY", "Card may be written: read it (KZ) first"};
    case TCardOutcome::Refused:
      if (reading) return {"RY", "No card read on encoder " + n};
      return {"RY", "Encoder " + n + " refused (code " + std::to_string(result.Status) + ")"};
    default: return {"RY", std::string(reading ? "No card read" : "Key not made") + " on encoder " + n};
  }
}

}  // namespace

std::string FiasDate() {
  const TDateTimeParts p = DecodeDateTime(Now());
  return Two(p.Year) + Two(p.Month) + Two(p.Day);
}

std::string FiasTime() {
  const TDateTimeParts p = DecodeDateTime(Now());
  return Two(p.Hour) + Two(p.Minute) + Two(p.Second);
}

std::string ClearText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == kMaxClearText) break;
    out += (c >= 0x20 && c < 0x7F && c != '|') ? c : '?';
  }
  return out;
}

std::optional<int> RequestEncoder(const TFiasRecord& request) {
  const std::string kc = request.Value("KC");
  if (!AllDigits(kc) || kc.size() > 4) return std::nullopt;
  const int number = std::stoi(kc);
  if (number < 1 || DoorlockForEncoder(number) == nullptr) return std::nullopt;
  return number;
}

TFiasRecord AnswerUnknownEncoder(const TFiasRecord& request) {
  const std::string kc = request.Value("KC");
  return Finished(AnswerType(request), request, "UR",
                  kc.empty() ? "No encoder (KC) in the request" : "Unknown encoder " + kc);
}

TFiasRecord AnswerBusy(const TFiasRecord& request) {
  return Finished(AnswerType(request), request, "BY", "Encoder " + request.Value("KC") + " busy: try again");
}

TFiasRecord AnswerUnreadable(const TFiasRecord& salvaged, const std::string& reason) {
  return Finished(AnswerType(salvaged), salvaged, "UR", "Unreadable: " + reason);
}

TFiasRecord AnswerKeyRequest(const TFiasRecord& request, const TFiasOptions& options, const TRoomMap& rooms) {
  const auto refuse = [&](const std::string& text) { return Finished("KA", request, "UR", text); };
  const std::optional<int> encoder = RequestEncoder(request);
  if (!encoder) return AnswerUnknownEncoder(request);
  if (const std::string twice = FieldGivenTwice(request); !twice.empty()) return refuse(twice + " given twice");
  // The PMS sends one KR per key: a count of more would be answered for one key made.
  if (const auto count = request.Find("K#"); count && *count != "1") return refuse("One key per request (K# 1)");
  const std::string kt = request.Value("KT");
  if (kt == "O") return refuse("One-shot keys are not supported");
  if (kt != "N" && kt != "D") return refuse("Key type '" + kt + "' is not known");
  // What the card cannot carry is named, never dropped.
  if (!request.Value("SI").empty()) return refuse("SI: a card opens one room only");
  if (!request.Value("KO").empty()) return refuse("KO: cards carry no key options");
  const std::string rn = request.Value("RN");
  const std::optional<TCardRoom> room = rooms.Find(rn);
  if (!room) return refuse("Room '" + rn + "' is not in the room map");
  TDateTime departure = 0;
  if (!DepartureOf(request.Value("GD"), request.Value("DT"), options.CheckOutHour, options.CheckOutMinute, departure))
    return refuse("Departure GD/DT is not YYMMDD/HH:MM");
  const TDateTime now = Now();
  const TDateTime checkOut = IncMinutes(departure, SysOption->DelayMinutes2);
  // A card whose check-out has passed opens no door: nothing is written, no serial used.
  if (checkOut <= now) return refuse("Departure GD/DT has passed");
  // A stay that starts on a later day is valid from that day's 00:00, as an
  // XML issue's check-in is; today's or an earlier arrival opens from now.
  TDateTime checkIn = now;
  if (const std::string ga = request.Value("GA"); !ga.empty()) {
    TDateTime arrival = 0;
    if (!DateOf(ga, arrival)) return refuse("Arrival GA is not YYMMDD");
    if (arrival >= departure) return refuse("Arrival GA is not before departure");
    if (arrival > now) checkIn = arrival;
  }

  TIssueCard card;
  card.RegisterId = request.Value("G#");
  card.RoomBuildingCode = room->Building;
  card.RoomFloorCode = room->Floor;
  card.RoomNo = room->Room;
  card.GuestName = request.Value("GN");
  card.CheckIn = MinusDelay(checkIn);
  card.CheckOut = checkOut;
  card.IsCopy = kt == "D";
  card.Encoder = *encoder;
  card.KeepsFutureStart = true;
  int64_t cardNo = 0;
  TIssueOutcome key;
  try {
    key = IssueKey(card, cardNo);
  } catch (const std::exception& e) {
    WriteLine(EncoderPrefix(*encoder) + e.what());
    WriteLine(EncoderPrefix(*encoder) + "房间(" + rn + ")发卡失败");
    return refuse("Internal error: see the quarvel log");
  }
  if (key.EndsBeforeOpens) {
    WriteLine(EncoderPrefix(*encoder) + "房间(" + rn + ")未发卡：离店时间不晚于入住时间");
    return refuse("Key ends before it opens: check GD/DT");
  }
  const bool written = key.Written;
  if (written) CountCardIssued();
  WriteLine(EncoderPrefix(*encoder) + "房间(" + rn + (written ? ")发卡成功" : ")发卡失败"));
  if (written) {
    const std::string number = std::to_string(cardNo);
    std::string text = "Key made on encoder " + std::to_string(*encoder) + ", card " + number;
    // Within the clerk's 40 characters: what the new key leaves of the others.
    if (key.CopyStartsItsStay) text = "Card " + number + ": first key of its stay";
    else if (!card.IsCopy && key.Earlier != TEarlierKeys::Ended) text = "Card " + number + " made; old keys NOT ended";
    else if (!card.IsCopy && key.EndsAdvanceKeyFrom != 0) text = "Card " + number + " made; ENDS advance key";
    else if (!card.IsCopy && key.LaterKeyFrom != 0) text = "Card " + number + " made; advance key stays";
    return Finished("KA", request, "OK", text);
  }
  const auto [status, text] = EncoderFailure(*encoder, LastCardResult(), false);
  return Finished("KA", request, status, text);
}

TFiasRecord AnswerKeyDelete(const TFiasRecord& request) {
  if (const std::string twice = FieldGivenTwice(request); !twice.empty())
    return Finished("KA", request, "UR", twice + " given twice");
  const std::string rn = request.Value("RN");
  if (rn.empty()) return Finished("KA", request, "UR", "No room (RN) in the request");
  // This lock system cannot delete a key: it ends at its check-out, or at the
  // door once a newer key of the room is used. Nothing is exchanged.
  WriteLine("房间(" + rn + ")退房，旧卡在新卡入住后失效");
  return Finished("KA", request, "OK", "Not deleted: ends at check-out/new key");
}

TFiasRecord AnswerKeyRead(const TFiasRecord& request, const TRoomMap& rooms) {
  if (const std::string twice = FieldGivenTwice(request); !twice.empty())
    return Finished("KZ", request, "UR", twice + " given twice");
  const std::optional<int> encoder = RequestEncoder(request);
  if (!encoder) return AnswerUnknownEncoder(request);
  int64_t cardNo = 0;
  LastCardResult() = {};
  TBaseDoorlock* device = DoorlockForEncoder(*encoder);
  const bool read = device != nullptr && device->ReadCard(cardNo);
  WriteLine(EncoderPrefix(*encoder) + (read ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败")));
  if (!read) {
    const auto [status, text] = EncoderFailure(*encoder, LastCardResult(), true);
    return Finished("KZ", request, status, text);
  }
  // By the card's serial: card numbers repeat.
  const TKeyLookup found = LookUpKey(LastCardResult().Serial);
  const std::string number = std::to_string(cardNo);
  if (!found.Key) {
    if (found.Reason == TKeyLookupReason::BlankCard) return Finished("KZ", request, "OK", "Blank card");
    if (found.Reason == TKeyLookupReason::ForeignCard) return Finished("KZ", request, "OK", "Card of another system");
    return Finished("KZ", request, "OK", "Card " + number + ": " + KeyLookupText(found.Reason));
  }
  TFiasRecord answer = Answer("KZ", request, "OK", found.Key->Confirmed ? number : number + " (write unconfirmed)");
  const TCardKeyRow& row = *found.Key;
  answer.Add("RN", rooms.RoomNumberOf(row.RoomNo)).Add("GN", row.GuestName);
  const TDateTimeParts p = DecodeDateTime(row.CheckOutTime);
  answer.Add("GD", Two(p.Year) + Two(p.Month) + Two(p.Day)).Add("DT", Two(p.Hour) + ":" + Two(p.Minute));
  if (!row.RegisterId.empty()) answer.Add("G#", row.RegisterId);
  return Stamp(answer, request);
}
