// What the encoder said to the last card write or read of the calling thread,
// beyond the true or false of the door lock's operations: a PMS link that tells
// the clerk what to do needs to know "no card" from "no answer".
#pragma once

enum class TCardOutcome {
  None,         // no exchange on this thread yet (or no device)
  Done,         // written, or read
  NoCard,       // no card on the encoder
  ForeignCard,  // a card of another system
  NoAnswer,     // the encoder did not answer
  Refused,      // another status code
};

struct TCardResult {
  TCardOutcome Outcome = TCardOutcome::None;
  int Status = 0;  // the encoder's status code
};

// Per thread, so that requests on other threads cannot overwrite it.
TCardResult& LastCardResult();
