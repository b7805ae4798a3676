#include "KeyLookupUnit.h"

#include <string>
#include <vector>

#include "GlobalUnit.h"
#include "SysOptionUnit.h"

TKeyLookup LookUpKey(int64_t cardNo, TDateTime now) {
  TKeyLookup result;
  if (cardNo == 0) {
    result.Reason = TKeyLookupReason::BlankCard;
    return result;
  }
  if (cardNo < 0 || cardNo > kMaxCardNo) {
    result.Reason = TKeyLookupReason::ForeignCard;
    return result;
  }
  // Not asked: a store never opened would only log a database error for each card.
  if (SysOption != nullptr && !SysOption->SaveDoorlockRecord) {
    result.Reason = TKeyLookupReason::NotKept;
    return result;
  }
  std::vector<TIssueCardRow> rows;
  if (!RecordStore().FindIssues(std::to_string(cardNo), rows)) {
    result.Reason = TKeyLookupReason::Unavailable;
    return result;
  }
  int valid = 0;
  for (const TIssueCardRow& row : rows) {
    if (row.CheckOutTime <= now) continue;  // a row without a readable check-out (0) counts as passed
    if (++valid == 1) result.Issue = row;
  }
  if (valid == 1) {
    result.Reason = TKeyLookupReason::Found;
    return result;
  }
  result.Issue.reset();
  result.Reason = valid > 1 ? TKeyLookupReason::Several
                  : rows.empty() ? TKeyLookupReason::None
                                 : TKeyLookupReason::Expired;
  return result;
}

const char* KeyLookupText(TKeyLookupReason reason) {
  switch (reason) {
    case TKeyLookupReason::Found: return "key found";
    case TKeyLookupReason::None: return "no key record";
    case TKeyLookupReason::Several: return "several key records match";
    case TKeyLookupReason::Expired: return "its key has expired";
    case TKeyLookupReason::BlankCard: return "blank card";
    case TKeyLookupReason::ForeignCard: return "card of another system";
    case TKeyLookupReason::Unavailable: return "key records not readable";
    case TKeyLookupReason::NotKept: return "not kept: SaveDoorlockRecord=0";
  }
  return "";
}
