// Scripted stand-ins for the device, the connection and the record store.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "IssueRecordStoreUnit.h"
#include "TcpServerUnit.h"

// These fakes let a test script the outcome of a card operation, a send or a check-in lookup and
// then inspect what the code under test passed in. Each one keeps what it received in public
// members and answers from fields the test sets beforehand, such as `result`, `broken` and
// `lastCheckIn`. Nothing resets itself, so counters and lists grow until the fake is destroyed.
struct FakeDoorlock : TBaseDoorlock {
  bool result = true;
  int64_t cardNo = 42;
  struct Write {
    std::string registerId, building, floor, room, guest;
    TDateTime checkIn, checkOut;
    bool isCopy;
  };
  std::vector<Write> writes;
  int reads = 0, erases = 0;

  bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode, const std::string& RoomFloorCode,
                 const std::string& RoomNo, const std::string& GuestName, TDateTime CheckInDate, TDateTime,
                 TDateTime CheckOutDate, TDateTime, bool IsCopy, int64_t& CardNo) override {
    // Recorded before `result` is looked at, so a refused write shows up in `writes` too. The two
    // unnamed dates are not kept.
    writes.push_back({RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName, CheckInDate, CheckOutDate, IsCopy});
    // On failure the caller's number stays as it was, which lets a test detect a value taken from
    // a failed write.
    if (result) CardNo = cardNo;
    return result;
  }
  bool ReadCard(int64_t& CardNo) override {
    ++reads;
    if (result) CardNo = cardNo;
    return result;
  }
  bool EraseCard() override {
    ++erases;
    return result;
  }
};

struct FakeConnection : TConnection {
  std::string written;
  bool broken = false;
  void Write(std::string_view bytes) override {
    // Throws before appending, so `written` holds only what was sent while the connection worked.
    if (broken) throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write");
    written.append(bytes);
  }
  std::string PeerAddress() const override { return "127.0.0.1"; }
};

struct FakeStore : TIssueRecordStore {
  TDateTime lastCheckIn = 0;
  // One list shared by all four methods, so a test can check their order across kinds, e.g. "Get
  // 0101" before "Record 0101".
  std::vector<std::string> calls;
  struct Record {
    std::string registerId, cardNo, roomNo;
    int cardType;
    TDateTime lastCheckIn, checkIn, checkOut;
    bool isCopy;
    std::string guest;
  };
  std::vector<Record> records;
  std::vector<std::pair<std::string, TDateTime>> rooms, updates;

  TDateTime GetLastCheckInTime(const std::string& RoomNo) override {
    calls.push_back("Get " + RoomNo);
    // The same answer for any room; `UpdateLastCheckInTime` and `AddRoom` do not change it.
    return lastCheckIn;
  }
  void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime t) override {
    calls.push_back("Update " + RoomNo);
    updates.emplace_back(RoomNo, t);
  }
  void AddRoom(const std::string& RoomNo, TDateTime t) override {
    calls.push_back("AddRoom " + RoomNo);
    rooms.emplace_back(RoomNo, t);
  }
  void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                          int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                          bool IsCopy, const std::string& GuestName, TDateTime) override {
    calls.push_back("Record " + RoomNo);
    records.push_back({RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName});
  }
};
