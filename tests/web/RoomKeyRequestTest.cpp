// The key request's pure parts: date-times with their offsets, the plan of a
// request, the listen address.
#include "RoomKeyRequestUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "HttpsServerUnit.h"

namespace {

// Checks the key request from JSON text to answer without a server: ParseRoomKeyRequest reads the
// body, PlanRoomKey turns it into a card or a refusal using the room map, the current time and the
// delays, and RoomKeyAnswer builds the reply. Tests that compare local times use this fixture,
// because their expected values hold only in a zone eight hours ahead of UTC. The listen address
// parser is tested on its own at the end.
class LockZone : public ::testing::Test {
 protected:
  // The lock's zone: eight hours east of UTC, no summer time.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the new TZ; otherwise conversions could still follow the
    // machine's own zone.
    tzset();
  }
};

std::string Local(TDateTime t) { return FormatStamp(t); }

TEST_F(LockZone, DateTimesAreReadWithTheirOffsetAsLocalTime) {
  // The offset is taken off to reach UTC, then eight hours are added: 10:30-05:00 is 15:30 UTC and
  // 23:30 here. 23:30-01:00 on 31 December is 00:30 UTC on 1 January, so the local date moves into
  // the next year. 29 February reads in 2028, a leap year, but not in 2027.
  const struct {
    const char* text;
    const char* local;  // "" when it does not read
  } cases[] = {
      {"2026-12-16T14:00:00.000Z", "2026-12-16 22:00:00"},
      {"2026-12-16T14:00:00Z", "2026-12-16 22:00:00"},
      {"2026-12-16T14:00Z", "2026-12-16 22:00:00"},
      {"2026-12-16T20:00:00+08:00", "2026-12-16 20:00:00"},
      {"2026-12-16T20:00:00+0800", "2026-12-16 20:00:00"},
      {"2026-12-16T10:30:00-05:00", "2026-12-16 23:30:00"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01 08:30:00"},
      {"2028-02-29T12:00:00", "2028-02-29 12:00:00"},  // no offset: the lock's own time
      {"2027-02-29T12:00:00Z", ""},
      {"4052-12-16T14:00:00Z", ""},  // past the clock's range
      {"2026-13-01T00:00:00Z", ""},
      {"2026-12-16T24:00:00Z", ""},
      {"2026-12-16", ""},
      {"2026-12-16T14:00:00.Z", ""},
      {"2026-12-16T14:00:00+8", ""},
      {"2026-12-16T14:00:00Zjunk", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = LocalDateTimeOf(c.text);
    if (c.local[0] == '\0') {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      // The first 19 characters run to the seconds; anything FormatStamp adds after them is not
      // compared.
      EXPECT_EQ(Local(*got).substr(0, 19), c.local) << c.text;
    }
  }
  // The way back: 22:00 without an offset is local, so eight hours come off, and the text carries
  // milliseconds and a Z.
  EXPECT_EQ(UtcDateTimeText(*LocalDateTimeOf("2026-12-16T22:00:00")), "2026-12-16T14:00:00.000Z");
}

TEST_F(LockZone, AKeyIsPlannedWithTheDelaysOrRefusedWithTheReason) {
  std::string detail;
  const auto request = ParseRoomKeyRequest(
      R"({"keyType":"Duplicate","encoderId":"1","encoderTerminal":"FO1","roomKeyType":"HardKey","keyUserType":"Guest",
          "keyRequestTime":"2026-12-16T16:16:10.295Z","roomId":"A12","reservationIdList":[{"id":"C9","type":"Confirmation"},{"id":"R7","type":"Reservation"}],
          "keyValidityStart":"2026-12-16T06:00:00Z","keyValidityEnd":"2026-12-18T03:00:00Z"})",
      detail);
  ASSERT_TRUE(request) << detail;
  std::vector<std::string> problems;
  // Ties room A12 to the values 1, 3 and 12, which come out on the card joined as 1312.
  const TRoomMap rooms = TRoomMap::Parse("A12;1;3;12\n", problems);
  // Noon local time, earlier than the key's start at 06:00Z, which is 14:00 here, even after 30
  // minutes are taken off.
  const TDateTime now = *LocalDateTimeOf("2026-12-16T12:00:00");
  const TKeyPlan plan = PlanRoomKey(*request, rooms, now, 2, 30, 15);
  ASSERT_EQ(plan.Action, TKeyAction::MakeKey) << plan.Refusal;
  // The encoder is the number handed to PlanRoomKey, not the encoderId "1" in the request.
  EXPECT_EQ(plan.Card.Encoder, 2);
  EXPECT_TRUE(plan.Card.IsCopy);
  // The entry's type decides, not its place: C9 comes first but is a Confirmation.
  EXPECT_EQ(plan.Card.RegisterId, "R7");
  auto twoStays = ParseRoomKeyRequest(
      R"({"keyType":"Duplicate","encoderId":"1","encoderTerminal":"FO1","roomKeyType":"HardKey","keyUserType":"Guest",
          "keyRequestTime":"2026-12-16T16:16:10.295Z","reservationIdList":[{"id":"C9","type":"Confirmation"},{"id":"R1","type":"Reservation"},{"id":"R2","type":"Reservation"}]})",
      detail);
  ASSERT_TRUE(twoStays) << detail;
  EXPECT_EQ(twoStays->ReservationId, "R1");  // the first reservation listed names the stay
  EXPECT_EQ(plan.Card.RoomBuildingCode + plan.Card.RoomFloorCode + plan.Card.RoomNo, "1312");
  EXPECT_EQ(Local(plan.Card.CheckIn).substr(0, 16), "2026-12-16 13:30");  // 14:00 less DelayMinutes
  EXPECT_EQ(Local(plan.Card.CheckOut).substr(0, 16), "2026-12-18 11:15");  // 11:00 plus DelayMinutes2

  // A start that is later than now is kept; an end at the start is refused.
  auto edited = *request;
  // With both delays at 0, nothing moves the two times apart, so the empty span itself is what
  // gets refused.
  edited.ValidityEnd = edited.ValidityStart;
  EXPECT_EQ(PlanRoomKey(edited, rooms, now, 1, 0, 0).Action, TKeyAction::Refuse);
  // Copying the parsed request again undoes the equal times, which could otherwise affect the Read
  // case.
  edited = *request;
  edited.KeyType = "Read";
  edited.NoOfKeys = 1;
  EXPECT_EQ(PlanRoomKey(edited, rooms, now, 1, 0, 0).Action, TKeyAction::Read);
  // Still a Read request from the lines above; changing only the kind of key turns it into a
  // refusal.
  edited.RoomKeyType = "PinCode";
  EXPECT_EQ(PlanRoomKey(edited, rooms, now, 1, 0, 0).Action, TKeyAction::Refuse);
}

// What a card cannot carry is refused naming the field (UR), and a value the
// contract says is invalid is a 400; nothing is left out silently.
TEST_F(LockZone, WhatTheCardCannotCarryIsNamedNotDropped) {
  // An unclosed JSON object: each case's fields follow the last comma and bring the closing brace.
  // It already holds roomId, which is how a case naming roomId again makes a duplicate.
  const std::string head =
      R"({"keyType":"New","encoderId":"1","encoderTerminal":"FO1","roomKeyType":"HardKey","roomId":"A12",)"
      R"("keyValidityStart":"2026-12-16T06:00:00Z","keyValidityEnd":"2026-12-18T03:00:00Z",)";
  const struct {
    const char* name;
    std::string fields;
    const char* refusedWith;  // "" makes the key; "400" not the contract
  } cases[] = {
      {"a plain key", R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z"})", ""},
      {"empty lists", R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z","additionalRooms":[],"keyOptions":null})", ""},
      {"further rooms", R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z","additionalRooms":[{"roomId":"A14"}]})",
       "additionalRooms"},
      {"key options", R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z","keyOptions":[{"keyOptionsCode":"POOL"}]})",
       "keyOptions"},
      {"staff key", R"("keyUserType":"Staff","keyRequestTime":"2026-12-16T04:00:00Z"})", "keyUserType"},
      {"request time unreadable", R"("keyUserType":"Guest","keyRequestTime":"yesterday"})", "400"},
      {"rooms not a list", R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z","additionalRooms":"A14"})", "400"},
      {"a field twice", R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z","roomId":"A14"})", "400"},
      {"a name twice in separate objects is fine",
       R"("keyUserType":"Guest","keyRequestTime":"2026-12-16T04:00:00Z","reservationIdList":[{"id":"1"},{"id":"2"}]})", ""},
  };
  std::vector<std::string> problems;
  const TRoomMap rooms = TRoomMap::Parse("A12;1;3;12\n", problems);
  const TDateTime now = *LocalDateTimeOf("2026-12-16T12:00:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    const auto request = ParseRoomKeyRequest(head + c.fields, detail);
    // These cases fail in the parser, so there is no request to plan. The refusals further down
    // parse well and are turned away only by PlanRoomKey.
    if (std::string(c.refusedWith) == "400") {
      EXPECT_FALSE(request);
      continue;
    }
    ASSERT_TRUE(request) << detail;
    const TKeyPlan plan = PlanRoomKey(*request, rooms, now, 1, 0, 0);
    if (c.refusedWith[0] == '\0') {
      EXPECT_EQ(plan.Action, TKeyAction::MakeKey) << plan.Refusal;
      // The start, 14:00 local, lies two hours after now, so the card has to keep it.
      EXPECT_TRUE(plan.Card.KeepsFutureStart);
    } else {
      EXPECT_EQ(plan.Action, TKeyAction::Refuse);
      // Only the field's name is looked for, which leaves the rest of the wording free to change.
      EXPECT_NE(plan.Refusal.find(c.refusedWith), std::string::npos) << plan.Refusal;
    }
  }
}

// Builds the answer straight from the parsed request, without a plan, so additionalRooms can be
// echoed here although PlanRoomKey refuses a request that lists further rooms. No local time is
// compared, so the zone fixture is not needed.
TEST(RoomKeyRequest, TheAnswerEchoesTheRequestAndCarriesTheCard) {
  std::string detail;
  const auto request = ParseRoomKeyRequest(
      R"({"keyType":"New","encoderId":"E1","encoderTerminal":"FO1","roomKeyType":"HardKey","keyUserType":"Guest",
          "keyRequestTime":"2026-12-16T16:16:10.295Z","noOfKeys":1,"additionalRooms":[{"roomId":"POOL"}],"userId":"C1"})",
      detail);
  ASSERT_TRUE(request) << detail;
  const auto answer = RoomKeyAnswer(*request, "OK", "", 0, 42);
  EXPECT_EQ(answer["responseCode"], "OK");
  // An empty text leaves responseText out altogether, whereas the roomId this request lacks is
  // still answered, as an empty string.
  EXPECT_FALSE(answer.contains("responseText"));
  EXPECT_EQ(answer["encoderId"], "E1");
  EXPECT_EQ(answer["roomId"], "");
  EXPECT_EQ(answer["additionalRooms"], request->Body["additionalRooms"]);
  // The number 42 passed in comes back as text.
  EXPECT_EQ(answer["keyTrack"][0]["keyTrack2"], "42");
  const auto error = ErrorBody(404, "Not Found", "d");
  EXPECT_EQ(error["status"], 404);
  EXPECT_EQ(error["type"], "https://tools.ietf.org/html/rfc9110#section-15.5.5");
}

TEST(HttpsServer, ListenAddressesRead) {
  // The port is required and must lie within 0 to 65535, so 65536 and -1 do not read while 0 does.
  // An IPv6 host needs brackets, which are stripped from the result: [::1]:80 gives ::1, but
  // ::1:8443 is refused, as its last colon could belong to the address.
  const struct {
    const char* text;
    const char* host;  // nullptr: does not read
    int port;
  } cases[] = {
      {"0.0.0.0:8443", "0.0.0.0", 8443}, {"127.0.0.1:0", "127.0.0.1", 0}, {"[::]:8443", "::", 8443},
      {"[::1]:80", "::1", 80},           {"lock.hotel:443", "lock.hotel", 443},
      {"8443", nullptr, 0},              {":8443", nullptr, 0},   {"::1:8443", nullptr, 0},
      {"1.2.3.4:65536", nullptr, 0},     {"1.2.3.4:-1", nullptr, 0}, {"[::1]8443", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string host;
    // Starts at a value no case expects, so a successful parse that left the port unset would fail
    // even where 0 is expected.
    int port = -1;
    const bool ok = ParseListenAddress(c.text, host, port);
    EXPECT_EQ(ok, c.host != nullptr) << c.text;
    // The second test keeps a null host out of the string comparison when an address reads that
    // should not have.
    if (ok && c.host != nullptr) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
