#include "KeyLookupUnit.h"

#include <vector>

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
  std::vector<TCardKeyRow> keys;
  if (!RecordStore().FindCardKeys(serial, keys)) {
    result.Reason = TKeyLookupReason::Unavailable;
    return result;
  }
  int valid = 0;
  for (TCardKeyRow& key : keys) {
    if (key.CheckOutTime <= now) continue;  // a row without a readable check-out (0) counts as passed
    if (++valid == 1) result.Key = std::move(key);
  }
  if (valid > 1) result.Key.reset();
  result.Reason = valid == 1   ? TKeyLookupReason::Found
                  : valid > 1  ? TKeyLookupReason::Several
                  : keys.empty() ? TKeyLookupReason::None
                                 : TKeyLookupReason::Expired;
  return result;
}

const char* KeyLookupText(TKeyLookupReason reason) {
  switch (reason) {
    case TKeyLookupReason::Found: return "key found";
    case TKeyLookupReason::None: return "no key record";
    case TKeyLookupReason::Several: return "serial of several valid keys";
    case TKeyLookupReason::Expired: return "its key has expired";
    case TKeyLookupReason::BlankCard: return "blank card";
    case TKeyLookupReason::ForeignCard: return "card of another system";
    case TKeyLookupReason::Unavailable: return "key records not readable";
    case TKeyLookupReason::NotKept: return "no keys kept: record store off";
  }
  return "";
}
