// Which stay a card read on an encoder belongs to. Card numbers are the sum of
// three serial bytes, so they repeat, and a failed write is stored with card
// number 0: a stay is named only when exactly one written issue of the number
// is still valid, never the latest of several or one long past.
#pragma once

#include <cstdint>
#include <optional>

#include "DateTimeUnit.h"
#include "IssueRecordStoreUnit.h"

enum class TKeyLookupReason {
  Found,        // exactly one written issue of the number whose check-out has not passed
  None,         // no issue of the number was written
  Several,      // more than one valid issue carries the number: none can be told from the others
  Expired,      // issues of the number were written, every one's check-out has passed
  BlankCard,    // card number 0: a blank card (failed writes are stored with 0 too)
  ForeignCard,  // a number no serial of ours gives (above kMaxCardNo): a card of another system
  Unavailable,  // the record store could not be read (or none is installed)
  NotKept,      // SaveDoorlockRecord is off: no issue is recorded, so none is looked for
};

struct TKeyLookup {
  TKeyLookupReason Reason = TKeyLookupReason::None;
  std::optional<TIssueCardRow> Issue;  // set only for Found
};

// The largest card number our serials give: 0x99 + 0x99 + 0x98 (serial 999998).
constexpr int64_t kMaxCardNo = 458;

// Looks up the card number in the installed record store (RecordStore()),
// only when SaveDoorlockRecord is on (NotKept otherwise, the store untouched).
// A check-out equal to `now` has passed.
TKeyLookup LookUpKey(int64_t cardNo, TDateTime now = Now());

// The lookup's reason in a few lower-case English words ("several key records match"),
// short enough to follow "Card 458: " on a clerk's screen of 40 characters.
const char* KeyLookupText(TKeyLookupReason reason);
