// The cloud PMS's key request body → the card it asks for. Input: the body.
// A request that parses gets a plan; a key's card lies on the encoder asked
// for, with a check-out after its check-in and after now, in a room of the
// map's form; the answer to it serialises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "RoomKeyRequestUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  static const TRoomMap rooms = [] {
    std::vector<std::string> problems;
    return TRoomMap::Parse("A12;1;3;12\nPOOL;9;0;1\n", problems);
  }();
  std::string detail;
  const auto request = ParseRoomKeyRequest(body, detail);
  if (!request) {
    FUZZ_CHECK(!detail.empty());
    return 0;
  }
  const TDateTime now = EncodeDateTime({2026, 12, 16, 12, 0, 0, 0});
  const TKeyPlan plan = PlanRoomKey(*request, rooms, now, 3, 30, -15);
  switch (plan.Action) {
    case TKeyAction::MakeKey:
      FUZZ_CHECK(plan.Card.Encoder == 3);
      FUZZ_CHECK(request->NoOfKeys == 1 && request->RoomKeyType == "HardKey");
      // The delays move the ends, never past each other by more than they add up to.
      FUZZ_CHECK(plan.Card.CheckOut > IncMinutes(plan.Card.CheckIn, -45));
      FUZZ_CHECK(plan.Card.CheckOut > IncMinutes(now, -16));
      FUZZ_CHECK(plan.Card.RoomBuildingCode.size() >= 1 && plan.Card.RoomNo.size() >= 1);
      FUZZ_CHECK(plan.Card.IsCopy == (request->KeyType == "Duplicate" || request->KeyType == "ReEncode"));
      break;
    case TKeyAction::Refuse: FUZZ_CHECK(!plan.Refusal.empty()); break;
    case TKeyAction::Read:
    case TKeyAction::Remove: break;
  }
  const std::string answer = RoomKeyAnswer(*request, "UR", plan.Refusal, now, 7, plan.Card.CheckIn, plan.Card.CheckOut)
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  FUZZ_CHECK(answer.find("\"responseCode\":\"UR\"") != std::string::npos);
  return 0;
}
