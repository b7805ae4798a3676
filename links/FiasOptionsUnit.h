// The [FiasLink] section of Option.ini (read once at start-up, never written)
// and the room map that turns the PMS's room number into the card's building,
// floor and room.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TFiasOptions {
  std::string Host;  // empty: no link
  int Port = 0;
  std::string RoomMap;           // file name in the program folder; empty: none
  int CheckOutHour = 12, CheckOutMinute = 0;  // CheckOutTime, when DT is absent
  std::string Encoding = "UTF-8";
  // A quiet link is checked (LS, answered LA) this often, and counted lost
  // when the answer has not come within AliveTimeout.
  std::chrono::seconds AliveInterval{240};
  std::chrono::seconds AliveTimeout{10};
  // Set problems, one line each (the value is then its default), for the log.
  std::vector<std::string> Problems;
};

TFiasOptions LoadFiasOptions(const std::string& optionFile);

struct TCardRoom {
  std::string Building, Floor, Room;
  std::string Key() const { return Building + Floor + Room; }
};

class TRoomMap {
 public:
  // Lines "RN;building;floor;room"; blank lines and lines starting with '#'
  // are skipped. A line that does not read (wrong count of parts, a part that
  // is empty or not digits, an RN given twice) is skipped and said in `problems`.
  // Two rooms whose cards open the same door are both kept, and said there too.
  static TRoomMap Parse(const std::string& text, std::vector<std::string>& problems);

  // The card's room for the PMS's room number: the map's entry, else building
  // 00, floor the digits before the last two (zero-padded to two), room the
  // last two. nullopt for a room that is in no map and is not 1 to 4 digits.
  std::optional<TCardRoom> Find(const std::string& rn) const;
  // The PMS's room number for a room key of the record store: the reverse of Find.
  std::string RoomNumberOf(const std::string& roomKey) const;
  std::size_t Size() const { return rooms_.size(); }

 private:
  std::map<std::string, TCardRoom> rooms_;
  std::map<std::string, std::string> byKey_;
};
