// Issuing a guest card with the record-store steps around the write: shared
// by the PMS issue request and the operator's test write.
#pragma once

#include <cstdint>
#include <string>

#include "DateTimeUnit.h"

struct TIssueCard {
  std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
  TDateTime CheckIn = 0;   // as adjusted by the caller
  TDateTime CheckOut = 0;  // as adjusted by the caller
  bool IsCopy = false;
  int Encoder = 1;  // the encoder that writes it (DoorlockForEncoder)
};

// Chooses the check-in that goes onto the card (the room's first card's with
// UseNativeDoorlockDb, for a duplicate), writes the card on the card's
// encoder (none installed: not written), keeps the room's check-in and the issue
// record as configured. True when the card was written; `CardNo` as the
// device left it; `writtenCheckIn`, when given, the check-in that went onto the card.
bool IssueGuestCard(const TIssueCard& card, int64_t& CardNo, TDateTime* writtenCheckIn = nullptr);

// Now minus DelayMinutes: the check-in of a first card with UseNativeDoorlockDb.
TDateTime DelayedNow();
// t minus DelayMinutes, widened first: the most negative setting has no 32-bit negation.
TDateTime MinusDelay(TDateTime t);
