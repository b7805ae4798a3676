#include "IssueCardUnit.h"

#include "BaseDoorlockUnit.h"
#include "GlobalUnit.h"
#include "IssueRecordStoreUnit.h"
#include "SysOptionUnit.h"

namespace {
constexpr int kGuestCardType = 1;
}  // namespace

TDateTime MinusDelay(TDateTime t) { return IncMinutes(t, -static_cast<long long>(SysOption->DelayMinutes)); }

TDateTime DelayedNow() { return MinusDelay(Now()); }

bool IssueGuestCard(const TIssueCard& card, int64_t& CardNo, TDateTime* writtenCheckIn) {
  const std::string roomKey = card.RoomBuildingCode + card.RoomFloorCode + card.RoomNo;
  TIssueRecordStore& store = RecordStore();
  TDateTime cardCheckIn = card.CheckIn;
  if (SysOption->UseNativeDoorlockDb) {
    if (card.IsCopy) {
      cardCheckIn = store.LastCheckInTimeOrAddRoom(roomKey, DelayedNow());
    } else {
      cardCheckIn = DelayedNow();
    }
  }

  if (writtenCheckIn != nullptr) *writtenCheckIn = cardCheckIn;
  bool written = false;
  if (TBaseDoorlock* device = DoorlockForEncoder(card.Encoder))
    written = device->WriteCard(card.RegisterId, card.RoomBuildingCode, card.RoomFloorCode, card.RoomNo,
                                card.GuestName, cardCheckIn, cardCheckIn, card.CheckOut, card.CheckOut, card.IsCopy,
                                CardNo);

  if (written && SysOption->UseNativeDoorlockDb && !card.IsCopy) store.UpdateLastCheckInTime(roomKey, cardCheckIn);
  if (SysOption->SaveDoorlockRecord)
    store.AddIssueCardRecord(card.RegisterId, std::to_string(CardNo), roomKey, kGuestCardType, cardCheckIn,
                             card.CheckIn, card.CheckOut, card.IsCopy, card.GuestName, Now());
  return written;
}
