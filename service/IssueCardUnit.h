// Issuing a guest card with the record-store steps around the write: shared
// by the PMS issue request and the operator's test write.
#pragma once

#include <sys/types.h>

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
// device left it; `cardCheckIn`, when given, the check-in that went onto the card.
// When the card serial counter cannot be saved (Option.ini, or the program
// folder, not writable by the service's user), nothing is written: false, the
// operator told the cause and the remedy once until a card is written again,
// and LastIssueCounterNotSaved() true on this thread.
bool IssueGuestCard(const TIssueCard& card, int64_t& CardNo, TDateTime* cardCheckIn = nullptr);
// Whether the last IssueGuestCard of the calling thread failed because the
// serial counter could not be saved.
bool LastIssueCounterNotSaved();

// The operator's test write (the window's test dialog, or write-card on the
// control socket): IssueGuestCard, then one log line with the room, the
// card's validity, the outcome and `caller`, so that a card made by hand can
// be traced to whoever made it.
bool IssueTestCard(const TIssueCard& card, const std::string& caller, int64_t& CardNo);
// A process for IssueTestCard's caller: "uid 1000 quarvelctl (pid 4242)".
std::string CallerText(uid_t uid, pid_t pid);

// Now minus DelayMinutes: the check-in of a first card with UseNativeDoorlockDb.
TDateTime DelayedNow();
// t minus DelayMinutes, widened first: the most negative setting has no 32-bit negation.
TDateTime MinusDelay(TDateTime t);
