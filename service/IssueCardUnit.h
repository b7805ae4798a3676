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
  // The cloud key request and the key link: with UseNativeDoorlockDb a start
  // in the future stays the card's start (an XML first card opens from now),
  // and a key that would end before it opens is not made.
  bool KeepsFutureStart = false;
};

// What the room's earlier keys make of a new (not duplicate) key.
enum class TEarlierKeys {
  Ended,       // its check-in is later than every kept key's that opens before it
  NotKept,     // UseNativeDoorlockDb=0: no check-ins are kept, earlier keys may go on opening
  Unreadable,  // the record store could not be read: earlier keys may go on opening
};

struct TIssueOutcome {
  bool Written = false;
  // Refused before a serial was drawn: the key would end before it opens.
  bool EndsBeforeOpens = false;
  TDateTime CheckIn = 0, CheckOut = 0;  // as they go onto the card
  TEarlierKeys Earlier = TEarlierKeys::Ended;
  // A kept key of the room opens from later than this one (a key made in
  // advance): it is not ended. 0 when there is none.
  TDateTime LaterKeyFrom = 0;
  // No minute was left between the keys it must end and a key of another
  // stay made in advance: it ends that one too once used. 0 when not so.
  TDateTime EndsAdvanceKeyFrom = 0;
  // A copy for a stay made in advance of which no key is kept: it is made as
  // that stay's first key, and ends the keys that open before it once used.
  bool CopyStartsItsStay = false;
};

// IssueGuestCard with what a PMS link tells the clerk. Clears LastCardResult()
// first: after it, that is the outcome of this key's write, or None.
TIssueOutcome IssueKey(const TIssueCard& card, int64_t& CardNo);
// The date-time with its seconds dropped, as the card holds it.
TDateTime CardMinute(TDateTime t);

// Chooses the check-in that goes onto the card (with UseNativeDoorlockDb: the
// room's first card's for a duplicate; for any other key a minute that no kept
// key of the room has, at or after its start, so that it ends the keys that
// open before it), writes the card on the card's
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
