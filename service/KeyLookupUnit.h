// Which key a card read on an encoder holds. Every key sent to a card is kept
// by the card's six-digit serial (T_CardKey), which no two cards share: the
// card number, a sum of three serial bytes, repeats every few hundred keys.
#pragma once

#include <optional>
#include <string>

#include "DateTimeUnit.h"
#include "IssueRecordStoreUnit.h"

enum class TKeyLookupReason {
  Found,        // the key sent to the card; its check-out has not passed
  None,         // no key was sent with the card's serial (a card of an earlier install, say)
  Several,      // the serial came round again while an earlier key of it is still valid: either may lie there
  Expired,      // the key's check-out has passed
  BlankCard,    // serial 000000: a blank card
  ForeignCard,  // a serial no key of ours has (a digit above 9): a card of another system
  Unavailable,  // the record store could not be read
  NotKept,      // UseNativeDoorlockDb and SaveDoorlockRecord are off: no key is kept, so none is looked for
};

struct TKeyLookup {
  TKeyLookupReason Reason = TKeyLookupReason::None;
  std::optional<TCardKeyRow> Key;  // set only for Found
};

// Looks up the serial that a card read gave (TCardResult::Serial) in the
// installed record store (RecordStore()), only while the store is in use
// (NotKept otherwise, the store untouched). A check-out equal to `now` has passed.
TKeyLookup LookUpKey(const std::string& serial, TDateTime now = Now());

// The lookup's reason in a few lower-case English words ("no key record"),
// short enough to follow "Card 458: " on a clerk's screen of 40 characters.
const char* KeyLookupText(TKeyLookupReason reason);
