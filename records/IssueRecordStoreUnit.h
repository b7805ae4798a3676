// What the door lock requests and the test dialog need of the issue-card
// record store: a SQLite file for one desk, or a PostgreSQL server that several
// desks share.
// Implementations never raise: errors are logged and the caller goes on.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "DateTimeUnit.h"

// What a key read tells the PMS of the card on the encoder.
struct TIssueCardRow {
  std::string RegisterId, RoomNo, GuestName;
  TDateTime CheckOutTime = 0;
};

// One key sent to a card, by the card's six-digit serial: what a card read
// names. Kept beside T_IssueCardRecord (table T_CardKey), whose rows stay as
// they were; card numbers repeat, serials do not.
struct TCardKeyRow {
  std::string Serial;  // six digits, as on the card
  std::string RoomNo, RegisterId, GuestName;
  TDateTime CheckInTime = 0, CheckOutTime = 0;  // as written on the card
  bool IsCopy = false;
  // False when the encoder's answer was lost: the card may hold the key.
  bool Confirmed = true;
  TDateTime OpratingTime = 0;
};

// A search of the issue records (the browser console's list of keys made).
// Empty texts match every row; Room, GuestName and RegisterId match a part of
// the field. From and To bound OpratingTime (From <= time < To) as record
// texts ("yyyy-mm-dd hh:nn:ss.zzz"); empty for no bound.
struct TIssueSearch {
  std::string Room, GuestName, RegisterId, From, To;
  std::size_t Offset = 0, Limit = 50;
};

struct TIssueRecordRow {
  std::string RegisterId, CardNo, RoomNo, GuestName;
  int CardType = 0;
  bool IsCopy = false;
  // As stored: record texts.
  std::string CheckInTime, CheckOutTime, OpratingTime;
};

struct TIssueSearchResult {
  std::size_t Total = 0;               // rows that match, beyond the page
  std::vector<TIssueRecordRow> Rows;   // the page, newest first
  // Matching rows per hour ("yyyy-mm-dd hh"), in order; hours without rows left out.
  std::vector<std::pair<std::string, std::size_t>> Hours;
};

class TIssueRecordStore {
 public:
  virtual ~TIssueRecordStore() = default;
  // The room's last check-in time; 0 when the room has no record (or on error).
  virtual TDateTime GetLastCheckInTime(const std::string& RoomNo) = 0;
  // Sets it on every row of the room; adds the room when none changed.
  virtual void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
  virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
  // A duplicate card's check-in: the room's last check-in time, or, when the
  // room has none, `fallback`, which is then added as the room's (AddRoom).
  // A store shared by several desks does both in one transaction, so that two
  // desks cutting copies of a new room at once agree on one time.
  virtual TDateTime LastCheckInTimeOrAddRoom(const std::string& RoomNo, TDateTime fallback) {
    const TDateTime last = GetLastCheckInTime(RoomNo);
    if (last != 0) return last;
    AddRoom(RoomNo, fallback);
    return fallback;
  }
  virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                                  int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                                  TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                                  TDateTime OpratingTime) = 0;
  // The latest issue record (by OpratingTime) of a written card with this
  // number; false when there is none, on error, or when the store cannot tell.
  virtual bool FindLatestIssue(const std::string& CardNo, TIssueCardRow& row) {
    (void)CardNo, (void)row;
    return false;
  }
  // Every issue record of a written card with this number, latest first (by
  // OpratingTime), whatever its check-out; false on error or when the store
  // cannot tell. Card number "0" marks the failed writes: ask KeyLookupUnit.
  virtual bool FindIssues(const std::string& CardNo, std::vector<TIssueCardRow>& rows) {
    (void)CardNo, (void)rows;
    return false;
  }
  // Keeps the key sent to the card with this serial.
  virtual void AddCardKey(const TCardKeyRow& row) { (void)row; }
  // The keys sent with this serial, latest first (a serial comes round again
  // after 999998 keys): false on error or when the store cannot tell.
  virtual bool FindCardKeys(const std::string& Serial, std::vector<TCardKeyRow>& rows) {
    (void)Serial, (void)rows;
    return false;
  }
  // The room's kept keys whose check-out is after `now`, in the order they
  // were made. False on error or when the store cannot tell.
  virtual bool RoomKeys(const std::string& RoomNo, TDateTime now, std::vector<TCardKeyRow>& keys) {
    (void)RoomNo, (void)now, (void)keys;
    return false;
  }
  // False on error or when the store cannot search (the error is logged).
  virtual bool SearchIssueRecords(const TIssueSearch& search, TIssueSearchResult& result) {
    (void)search, (void)result;
    return false;
  }
};

// The installed store (the global DoorlockRecordManager), or one that records
// nothing and knows no room while none is installed.
TIssueRecordStore& RecordStore();
