#include "KeyLookupUnit.h"

#include "CardOutcomeUnit.h"
#include "GlobalUnit.h"
#include "SysOptionUnit.h"

TKeyLookup LookUpKey(const std::string& serial, TDateTime now) {
  TKeyLookup result;
  if (serial == kBlankSerial) {
    result.Reason = TKeyLookupReason::BlankCard;
    return result;
  }
  if (!IsOurSerial(serial)) {
    result.Reason = TKeyLookupReason::ForeignCard;
    return result;
  }
  // Not asked: a store never opened would only log a database error for each card.
  if (SysOption != nullptr && !SysOption->SaveDoorlockRecord && !SysOption->UseNativeDoorlockDb) {
    result.Reason = TKeyLookupReason::NotKept;
    return result;
  }
  TCardKeyRow key;
  bool found = false;
  if (!RecordStore().FindCardKey(serial, key, found)) {
    result.Reason = TKeyLookupReason::Unavailable;
    return result;
  }
  if (!found) {
    result.Reason = TKeyLookupReason::None;
  } else if (key.CheckOutTime <= now) {  // a row without a readable check-out (0) counts as passed
    result.Reason = TKeyLookupReason::Expired;
  } else {
    result.Reason = TKeyLookupReason::Found;
    result.Key = std::move(key);
  }
  return result;
}

const char* KeyLookupText(TKeyLookupReason reason) {
  switch (reason) {
    case TKeyLookupReason::Found: return "key found";
    case TKeyLookupReason::None: return "no key record";
    case TKeyLookupReason::Expired: return "its key has expired";
    case TKeyLookupReason::BlankCard: return "blank card";
    case TKeyLookupReason::ForeignCard: return "card of another system";
    case TKeyLookupReason::Unavailable: return "key records not readable";
    case TKeyLookupReason::NotKept: return "no keys kept: record store off";
  }
  return "";
}
