/*
 * Turns the [FiasLink] settings and the room map's text into checked values for the key link. A
 * setting out of its range does not stop the loading: it falls back to its default, or for a bad
 * port to no link, and a line about it goes into a list of problems for the log. The room map
 * works both ways, from the PMS's room number to the card's building, floor and room and back,
 * with a rule of digits for rooms that no line names.
 */
#include "FiasOptionsUnit.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "CardBlockUnit.h"
#include "IniFile.h"
#include "TextCodec.h"

namespace {

constexpr const char* kSection = "FiasLink";

// An empty text is not digits, which is how Parse refuses an empty building, floor or room.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes '\r' as well, so that a file with Windows line ends leaves nothing behind a line's last
// part.
std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// A value out of range is replaced by `def`, not moved to the nearest limit: AliveSeconds=301
// gives 240, not 300. An absent key yields `def` itself, which must therefore lie within low to
// high.
std::chrono::seconds ReadSeconds(const IniFile& ini, const char* key, std::chrono::seconds def, int low, int high,
                                 std::vector<std::string>& problems) {
  const int32_t value = ini.ReadInteger(kSection, key, static_cast<int32_t>(def.count()));
  if (value < low || value > high) {
    problems.push_back(std::string("[FiasLink] ") + key + "=" + std::to_string(value) + " is not " +
                       std::to_string(low) + " to " + std::to_string(high) + " seconds; " +
                       std::to_string(def.count()) + " is used");
    return def;
  }
  return std::chrono::seconds(value);
}

}  // namespace

TFiasOptions LoadFiasOptions(const std::string& optionFile) {
  const IniFile ini(optionFile);
  TFiasOptions o;
  o.Host = Trim(ini.ReadString(kSection, "Host", ""));
  o.Port = ini.ReadInteger(kSection, "Port", 0);
  // The port matters only with a host. Clearing Host is what turns the link off.
  if (!o.Host.empty() && (o.Port < 1 || o.Port > 65535)) {
    o.Problems.push_back("[FiasLink] Port=" + std::to_string(o.Port) + " is no TCP port: the link is off");
    o.Host.clear();
  }
  o.RoomMap = Trim(ini.ReadString(kSection, "RoomMap", ""));
  const std::string checkOut = Trim(ini.ReadString(kSection, "CheckOutTime", "12:00"));
  int h = -1, m = -1;
  char colon = 0;
  std::istringstream in(checkOut);
  // The length test demands the leading zero: 09:30 passes, 9:30 has four characters and is
  // refused.
  if (checkOut.size() == 5 && (in >> h >> colon >> m) && colon == ':' && h >= 0 && h < 24 && m >= 0 && m < 60) {
    o.CheckOutHour = h;
    o.CheckOutMinute = m;
  } else {
    o.Problems.push_back("[FiasLink] CheckOutTime=" + checkOut + " is not HH:MM; 12:00 is used");
  }
  std::string encoding = Trim(ini.ReadString(kSection, "Encoding", "UTF-8"));
  std::string upper = encoding;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "UTF-8" || upper == "UTF8") encoding = "UTF-8";
  else if (upper == "LATIN-1" || upper == "LATIN1") encoding = "ISO-8859-1";
  if (!KnownCodePage(encoding)) {
    o.Problems.push_back("[FiasLink] Encoding=" + encoding + " is not known; UTF-8 is used");
    encoding = "UTF-8";
  }
  o.Encoding = encoding;
  // A setting of an earlier version: a queued request wrote whatever card lay on the encoder.
  if (!ini.ReadString(kSection, "BusyWaitSeconds", "").empty())
    o.Problems.push_back(
        "[FiasLink] BusyWaitSeconds is no longer read: a request for a busy encoder is answered BY at once");
  // Both fields still hold the defaults of their declaration here, and these are passed on as
  // `def`.
  o.AliveInterval = ReadSeconds(ini, "AliveSeconds", o.AliveInterval, 1, 300, o.Problems);
  o.AliveTimeout = ReadSeconds(ini, "AliveTimeoutSeconds", o.AliveTimeout, 1, 120, o.Problems);
  return o;
}

namespace {
// The door bytes a card for `room` carries ("FF 13 12"); empty when they do not convert.
std::string DoorBytes(const TCardRoom& room) {
  // A room that does not convert gives an empty text; Parse then keeps it in the map without
  // comparing its door.
  try {
    char text[16];
    std::snprintf(text, sizeof text, "FF %02X %02X", BuildingFloorByte(room.Building, room.Floor),
                  HexTextToByte(room.Room));
    return text;
  } catch (const EConvertError&) {
    return {};
  }
}
}  // namespace

TRoomMap TRoomMap::Parse(const std::string& text, std::vector<std::string>& problems) {
  TRoomMap map;
  // Door bytes -> the first room and line that gave them.
  std::map<std::string, std::pair<std::string, int>> doors;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines count too, so that the number in a problem is the one an editor
    // shows.
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> parts;
    std::istringstream fields(line);
    // A ';' at the very end adds no part: 101;01;02;03; still has four, while 101;01;02; has three
    // and is refused.
    for (std::string part; std::getline(fields, part, ';');) parts.push_back(Trim(part));
    const auto bad = [&](const std::string& why) {
      problems.push_back("line " + std::to_string(number) + " (" + line + "): " + why);
    };
    if (parts.size() != 4) {
      bad("not RN;building;floor;room");
      continue;
    }
    if (parts[0].empty()) {
      bad("no room number");
      continue;
    }
    // What the card can hold: building and floor as digits, the room as two digits at most.
    if (!AllDigits(parts[1]) || !AllDigits(parts[2]) || !AllDigits(parts[3]) || parts[3].size() > 2) {
      bad("building, floor and room must be digits (the room two at most)");
      continue;
    }
    const TCardRoom room{parts[1], parts[2], parts[3]};
    // The first line for a room number wins; a later one stops here, before it reaches byKey_ or
    // the door check.
    if (!map.rooms_.emplace(parts[0], room).second) {
      bad("room " + parts[0] + " is mapped already");
      continue;
    }
    // Where two room numbers share a key, emplace keeps the first, so RoomNumberOf answers with
    // the earlier line's.
    map.byKey_.emplace(room.Key(), parts[0]);
    // Kept, as connecting rooms may be meant so; but a slip here gives one
    // guest's key to another's door, so it is said.
    if (const std::string door = DoorBytes(room); !door.empty()) {
      const auto [first, added] = doors.emplace(door, std::make_pair(parts[0], number));
      if (!added)
        bad("rooms " + first->second.first + " (line " + std::to_string(first->second.second) + ") and " + parts[0] +
            " open the same door (" + door + "); both are kept");
    }
  }
  return map;
}

std::optional<TCardRoom> TRoomMap::Find(const std::string& rn) const {
  if (const auto it = rooms_.find(rn); it != rooms_.end()) return it->second;
  // A floor of more than two digits would not fit the card's floor byte.
  if (!AllDigits(rn) || rn.size() > 4) return std::nullopt;
  // Floor 00, room 00 is no room.
  if (rn.find_first_not_of('0') == std::string::npos) return std::nullopt;
  // 1203 splits into floor 12 and room 03; 203 into 2 and 03, with the floor padded to 02; 5 has
  // no floor digits and becomes floor 00, room 05.
  const std::size_t split = rn.size() > 2 ? rn.size() - 2 : 0;
  std::string floor = rn.substr(0, split), room = rn.substr(split);
  while (floor.size() < 2) floor.insert(0, "0");
  while (room.size() < 2) room.insert(0, "0");
  return TCardRoom{"00", floor, room};
}

std::string TRoomMap::RoomNumberOf(const std::string& roomKey) const {
  if (const auto it = byKey_.find(roomKey); it != byKey_.end()) return it->second;
  // The unmapped form: 00, two floor digits, two room digits.
  if (roomKey.size() == 6 && roomKey.compare(0, 2, "00") == 0 && AllDigits(roomKey)) {
    // 001203 gives 1203 and 000203 gives 203. The zeros cannot be told from padding, so a room
    // number sent as 0203 comes back as 203.
    std::string rn = roomKey.substr(2);
    while (rn.size() > 1 && rn[0] == '0') rn.erase(0, 1);
    return rn;
  }
  // A key of neither form is handed back as it is, so the result can be a room key instead of a
  // room number.
  return roomKey;
}
