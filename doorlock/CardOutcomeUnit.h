// What the encoder said to the last card write or read of the calling thread,
// beyond the true or false of the door lock's operations: a PMS link that tells
// the clerk what to do needs to know "no card" from "no answer".
#pragma once

#include <string>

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
  // The card's serial as six hex digits of its three serial bytes ("123456"):
  // of a read, the card read; of a write, the serial sent (also when the answer
  // was lost, since the card may then hold it). Empty when none.
  std::string Serial;
};

// Serial bytes as SerialText gives them; a blank card reads 000000, and a
// serial with a digit above 9 was never written by us.
std::string SerialText(unsigned char a, unsigned char b, unsigned char c);
bool IsOurSerial(const std::string& serial);
constexpr const char* kBlankSerial = "000000";

// Per thread, so that requests on other threads cannot overwrite it.
TCardResult& LastCardResult();
