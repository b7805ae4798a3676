/*
 * Tests the card dialog by pressing its buttons and checking what reaches the door lock and the
 * record store. Both fakes append to one call list, so a test can assert the order of steps across
 * the two. The fixture plugs them in through the global device and store pointers and keeps one
 * dialog open per test. The last test swaps in the real door lock on a simulated encoder and
 * checks the bytes sent.
 */
#include "DoorlockTestFormUnit.h"

#include <QCheckBox>
#include <QTest>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "DateTimeUnit.h"
#include "EncoderClaimUnit.h"
#include "EncoderSimFixture.h"
#include "FakeParts.h"
#include "QuarvelUnit.h"
#include "UiSupport.h"

namespace {

// The fake door lock of the request tests, with the port operations counted.
struct ScriptedDoorlock : FakeDoorlock {
  // Shared log: the store writes here too, through its order pointer. It has no lock of its own,
  // so a second thread may append only while something else keeps the dialog's calls out.
  std::vector<std::string> calls;
  bool OpenPort() override {
    calls.push_back("OpenPort");
    return result;
  }
  void Beep() override { calls.push_back("Beep"); }
  bool ClosePort() override {
    calls.push_back("ClosePort");
    return result;
  }
  bool EraseCard() override {
    calls.push_back("EraseCard");
    return FakeDoorlock::EraseCard();
  }
  bool ReadCard(int64_t& CardNo) override {
    calls.push_back("ReadCard");
    return FakeDoorlock::ReadCard(CardNo);
  }
  // Logs the call before delegating, so a write that fails still leaves its place in the order.
  bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode, const std::string& RoomFloorCode,
                 const std::string& RoomNo, const std::string& GuestName, TDateTime CheckInDate, TDateTime CheckInTime,
                 TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy, int64_t& CardNo) override {
    calls.push_back("WriteCard");
    // The dialog has one text for each moment, so the date and the time argument must carry the
    // same full value. Checking it here covers each test that writes through this fake.
    EXPECT_EQ(CheckInDate, CheckInTime);
    EXPECT_EQ(CheckOutDate, CheckOutTime);
    return FakeDoorlock::WriteCard(RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName, CheckInDate,
                                   CheckInTime, CheckOutDate, CheckOutTime, IsCopy, CardNo);
  }
};

// The store's calls and the device's, in one order.
struct OrderedStore : FakeStore {
  // Must point at a list before the first store call, since each override dereferences it
  // unchecked. The fixture aims it at the device's list.
  std::vector<std::string>* order = nullptr;
  TDateTime GetLastCheckInTime(const std::string& RoomNo) override {
    order->push_back("Get");
    return FakeStore::GetLastCheckInTime(RoomNo);
  }
  void AddRoom(const std::string& RoomNo, TDateTime t) override {
    order->push_back("AddRoom");
    FakeStore::AddRoom(RoomNo, t);
  }
  void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime t) override {
    order->push_back("Update");
    FakeStore::UpdateLastCheckInTime(RoomNo, t);
  }
  void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                          int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                          bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) override {
    order->push_back("Record");
    FakeStore::AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime,
                                  IsCopy, GuestName, OpratingTime);
  }
};

// One second as a TDateTime difference: the unit is a day, and a day has 86400 seconds.
constexpr double kSecond = 1.0 / 86400;

class DoorlockTestFormTest : public UiTest {
 protected:
  // Sets the globals before the dialog is shown. The fakes are members, so they already exist when
  // this body runs.
  DoorlockTestFormTest() {
    DoorlockDevice = &device_;
    store_.order = &device_.calls;
    DoorlockRecordManager = &store_;
    form_.show();
  }
  // Runs before the members are destroyed, so the global never points at a dead store.
  ~DoorlockTestFormTest() override { DoorlockRecordManager = nullptr; }

  // click() runs the button's handler before it returns, so the results can be checked on the next
  // line.
  void Press(const char* button) { Child<QPushButton>(&form_, button)->click(); }
  void Type(const char* edit, const char* text) { Child<QLineEdit>(&form_, edit)->setText(QString::fromUtf8(text)); }

  ScriptedDoorlock device_;
  OrderedStore store_;
  // Declared last, so the dialog is built after the fakes and destroyed before them.
  TDoorlockTestForm form_;
};

TEST_F(DoorlockTestFormTest, DefaultsAreAnHourAgoAndTwoDaysOn) {
  const auto stay = TDoorlockTestForm::DefaultStay(EncodeDateTime({2008, 5, 1, 10, 30, 0}));
  EXPECT_EQ(stay.first, "2008-05-01 09:30:00");
  EXPECT_EQ(stay.second, "2008-05-03 10:30:00");
  // 2008 is a leap year: two days after 28 February is 1 March, by way of the 29th. An hour before
  // 00:15:59 falls on the previous day.
  const auto acrossMonth = TDoorlockTestForm::DefaultStay(EncodeDateTime({2008, 2, 28, 0, 15, 59}));
  EXPECT_EQ(acrossMonth.first, "2008-02-27 23:15:59");
  EXPECT_EQ(acrossMonth.second, "2008-03-01 00:15:59");

  // The dialog shows them for the moment it opened.
  const TDateTime before = Now();
  TDoorlockTestForm fresh;
  const TDateTime after = Now();
  const std::string shown = Child<QLineEdit>(&fresh, "CheckInDateTimeTxt")->text().toStdString();
  // The clock may pass into the next second while the dialog is built, so the text may match the
  // default for either reading.
  EXPECT_TRUE(shown == TDoorlockTestForm::DefaultStay(before).first || shown == TDoorlockTestForm::DefaultStay(after).first)
      << shown;
  EXPECT_EQ(fresh.windowTitle(), QStringLiteral("测试"));
  EXPECT_EQ(Child<QLineEdit>(&fresh, "RoomBuildingCodeTxt")->text(), "00");
  EXPECT_EQ(Child<QLineEdit>(&fresh, "RoomFloorCodeTxt")->text(), "01");
  EXPECT_EQ(Child<QLineEdit>(&fresh, "RoomNoTxt")->text(), "01");
}

TEST_F(DoorlockTestFormTest, ButtonsWorkTheDevice) {
  device_.cardNo = 777;
  for (const char* button : {"OpenPortBtn", "beepBtn", "ReadCardBtn", "EraseCardBtn", "ClosePortBtn"}) Press(button);
  EXPECT_EQ(device_.calls, (std::vector<std::string>{"OpenPort", "Beep", "ReadCard", "EraseCard", "ClosePort"}));
  EXPECT_EQ(Child<QLineEdit>(&form_, "CardNoTxt")->text(), "777");

  device_.result = false;  // a failed read shows 0
  Press("ReadCardBtn");
  EXPECT_EQ(Child<QLineEdit>(&form_, "CardNoTxt")->text(), "0");
}

TEST_F(DoorlockTestFormTest, WriteFollowsTheIssueStepsWithTheTypedValues) {
  const TDateTime enteredIn = EncodeDateTime({2008, 5, 1, 9, 30, 0});
  const TDateTime enteredOut = EncodeDateTime({2008, 5, 3, 10, 30, 0});
  const TDateTime stored = EncodeDateTime({2008, 4, 30, 14, 0, 0});
  // Which check-in time the card must carry: the typed one, the store's last one for the room, or
  // the current time less DelayMinutes.
  enum CardCheckIn { Entered, Stored, NowLessDelay };
  struct Case {
    const char* name;
    bool native, save, copy, written;
    TDateTime lastCheckIn;
    CardCheckIn expected;
    // Expected device and store calls in one sequence. It also proves absence: a case without
    // "Update" fails if the dialog updates the room.
    std::vector<std::string> calls;
  } cases[] = {
      {"no store: the entered check-in, unadjusted", false, false, false, true, 0, Entered, {"WriteCard"}},
      {"no store, duplicate", false, false, true, true, stored, Entered, {"WriteCard"}},
      // A first card asks the room's last check-in: it must open later than that.
      {"first card: now less the delay, then kept", true, false, false, true, stored, NowLessDelay,
       {"Get", "WriteCard", "Update"}},
      {"first card not written: nothing kept", true, false, false, false, 0, NowLessDelay, {"Get", "WriteCard"}},
      {"duplicate of a known room: its time, unchanged", true, false, true, true, stored, Stored,
       {"Get", "WriteCard"}},
      {"duplicate of an unknown room: added before the write, even a failed one", true, false, true, false, 0,
       NowLessDelay, {"Get", "AddRoom", "WriteCard"}},
      {"record of a written card", false, true, false, true, 0, Entered, {"WriteCard", "Record"}},
      {"record of a failed write", true, true, false, false, 0, NowLessDelay, {"Get", "WriteCard", "Record"}},
  };
  SysOption->DelayMinutes = 30;
  SysOption->DelayMinutes2 = 45;  // plays no part here
  device_.cardNo = 123456;
  Type("CheckInDateTimeTxt", "2008-05-01 09:30:00");
  Type("CheckOutDateTimeTxt", "2008-05-03 10:30:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.calls.clear();
    device_.writes.clear();
    // Assigning a fresh store drops the previous case's records but also resets order to null, so
    // it has to be aimed at the list again. The object's address stays the same, and
    // DoorlockRecordManager remains valid.
    store_ = OrderedStore{};
    store_.order = &device_.calls;
    store_.lastCheckIn = c.lastCheckIn;
    SysOption->UseNativeDoorlockDb = c.native;
    SysOption->SaveDoorlockRecord = c.save;
    device_.result = c.written;
    Child<QCheckBox>(&form_, "IsCopyCheckBox")->setChecked(c.copy);

    // Two clock readings enclose the press, because the exact moment the dialog uses is not known
    // here.
    const TDateTime before = Now();
    Press("WriteCardBtn");
    const TDateTime after = Now();

    EXPECT_EQ(device_.calls, c.calls);
    // The fake keeps the arguments of a failed write as well, so this holds for the unwritten
    // cases. It must stop the test, as the next line indexes the first element.
    ASSERT_EQ(device_.writes.size(), 1u);
    const FakeDoorlock::Write& w = device_.writes[0];
    EXPECT_EQ(w.registerId, "");
    EXPECT_EQ(w.building + "|" + w.floor + "|" + w.room, "00|01|01");
    EXPECT_EQ(w.guest, "Test");
    EXPECT_EQ(w.isCopy, c.copy);
    EXPECT_EQ(w.checkOut, enteredOut);
    switch (c.expected) {
      case Entered: EXPECT_EQ(w.checkIn, enteredIn); break;
      case Stored: EXPECT_EQ(w.checkIn, stored); break;
      case NowLessDelay:
        // The extra second on each side allows for rounding to whole seconds. A press at
        // 12:00:10.4 gives 11:30:10.4; cut to 11:30:10 it still lies above the lower bound of
        // 11:30:09.4.
        EXPECT_GE(w.checkIn, IncMinutes(before, -30) - kSecond);
        EXPECT_LE(w.checkIn, IncMinutes(after, -30) + kSecond);
        break;
    }
    // Building 00, floor 01 and room 01 join to 000101. The loop passes on an empty list; whether
    // a room was added at all is settled by the call sequence above.
    for (const auto& [room, time] : store_.rooms) EXPECT_EQ(room + "@" + FormatStamp(time), "000101@" + FormatStamp(w.checkIn));
    for (const auto& [room, time] : store_.updates) EXPECT_EQ(room + "@" + FormatStamp(time), "000101@" + FormatStamp(w.checkIn));
    if (c.save) {
      ASSERT_EQ(store_.records.size(), 1u);
      const FakeStore::Record& r = store_.records[0];
      EXPECT_EQ(r.registerId, "");
      EXPECT_EQ(r.cardNo, c.written ? "123456" : "0");
      EXPECT_EQ(r.roomNo, "000101");
      EXPECT_EQ(r.cardType, 1);
      // The record holds two check-ins: this one is the time put on the card, while checkIn stays
      // as typed even when the card got the time less the delay.
      EXPECT_EQ(r.lastCheckIn, w.checkIn);
      EXPECT_EQ(r.checkIn, enteredIn);
      EXPECT_EQ(r.checkOut, enteredOut);
      EXPECT_EQ(r.isCopy, c.copy);
      EXPECT_EQ(r.guest, "Test");
    }
  }
}

// The operator's write waits for a PMS request on the encoder, and its log
// line says which room, for how long, and who wrote it.
TEST_F(DoorlockTestFormTest, WriteWaitsForThePmsAndNamesItsRoomStayAndCaller) {
  // Collects activity lines under a lock, so a line may arrive from another thread than the
  // test's.
  struct LineTap : TActivityTap {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Activity(const std::string& text) override {
      std::lock_guard lock(mutex);
      lines.push_back(text);
    }
    void StatusChanged() override {}
  } tap;
  ActivityTap = &tap;
  device_.cardNo = 20;
  Type("RoomNoTxt", "07");
  Type("CheckInDateTimeTxt", "2030-01-02 10:00:00");
  Type("CheckOutDateTimeTxt", "2099-12-31 12:00:00");

  // Claimed before the button is pressed, so the dialog's write finds the encoder taken and has to
  // wait.
  std::optional<TEncoderClaim> pms = ClaimEncoder(1, TClaimPriority::Pms, "PMS read");
  ASSERT_TRUE(pms);
  // Logs "PMS" and only then gives up the claim. In the reverse order the dialog could write
  // first, and both threads could touch the list at once.
  std::jthread request([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device_.calls.push_back("PMS");  // ordered with the dialog's calls by the claim
    pms.reset();
  });
  Press("WriteCardBtn");
  request.join();
  // The tap is a local, so it is detached before it goes out of scope; after that the lines are
  // read without the lock.
  ActivityTap = nullptr;
  EXPECT_EQ(device_.calls, (std::vector<std::string>{"PMS", "WriteCard"}));
  // The caller part is built from this process's own uid and pid. The room is 00, 01 and the typed
  // 07 joined, and the card number is the fake's 20.
  const std::string expected = "测试写卡(uid " + std::to_string(getuid()) + " ui_tests (pid " +
                               std::to_string(getpid()) +
                               ")): 房间000107, 有效期2030-01-02 10:00:00至2099-12-31 12:00:00, 写卡成功, CardNo=20";
  EXPECT_NE(std::find(tap.lines.begin(), tap.lines.end(), expected), tap.lines.end())
      << (tap.lines.empty() ? std::string() : tap.lines.back());
}

TEST_F(DoorlockTestFormTest, TypedRoomTextsGoAsTyped) {
  SysOption->SaveDoorlockRecord = true;
  Type("RoomBuildingCodeTxt", "1");
  Type("RoomFloorCodeTxt", "12");
  Type("RoomNoTxt", "08");
  Press("WriteCardBtn");
  ASSERT_EQ(device_.writes.size(), 1u);
  EXPECT_EQ(device_.writes[0].building + "|" + device_.writes[0].floor + "|" + device_.writes[0].room, "1|12|08");
  ASSERT_EQ(store_.records.size(), 1u);
  // The parts are joined without padding: 1, 12 and 08 give 11208.
  EXPECT_EQ(store_.records[0].roomNo, "11208");
}

TEST_F(DoorlockTestFormTest, UnreadableDateTimeIsShownAndNothingIsCalled) {
  // Store, records and duplicate are all switched on, the path with the most calls ahead of the
  // write, so a date checked too late would show up as a call.
  SysOption->UseNativeDoorlockDb = SysOption->SaveDoorlockRecord = true;
  Child<QCheckBox>(&form_, "IsCopyCheckBox")->setChecked(true);
  struct Case {
    const char *in, *out, *bad;
  } cases[] = {{"2008-13-01 10:00:00", "2008-05-03 10:30:00", "2008-13-01 10:00:00"},
               {"2008-05-01 10:00:00", "tomorrow", "tomorrow"},
               {"", "2008-05-03 10:30:00", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    Type("CheckInDateTimeTxt", c.in);
    Type("CheckOutDateTimeTxt", c.out);
    std::vector<SeenBox> boxes;
    // Set up before the press, because the click does not return while the error box is open.
    ModalScript script;
    script.Box(boxes);
    Press("WriteCardBtn");
    script.Finish();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes[0].text.toStdString(), std::string("'") + c.bad + "' is not a valid date and time");
    // The store logs into this list as well, so empty means that neither the device nor the store
    // was called.
    EXPECT_TRUE(device_.calls.empty());
    EXPECT_TRUE(store_.records.empty());
    EXPECT_TRUE(form_.isVisible());
  }
}

// By default a QDialog lets Enter press a button and Escape close it; here neither may happen, as
// a stray key could otherwise work the encoder.
TEST_F(DoorlockTestFormTest, EnterAndEscapePressNothing) {
  QTest::keyClick(Child<QLineEdit>(&form_, "CardNoTxt"), Qt::Key_Return);
  QTest::keyClick(&form_, Qt::Key_Escape);
  EXPECT_TRUE(form_.isVisible());
  EXPECT_TRUE(device_.calls.empty());
}

// The dialog's write on the real door lock: what reaches the encoder.
TEST_F(DoorlockTestFormTest, WriteOnTheEncoderSendsTheTypedBlock) {
  TempDir dir;
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  Option->PortName = sim.Link();
  Option->CurrentCardNo = 1;
  TQuarvel door;
  DoorlockDevice = &door;
  Press("OpenPortBtn");
  Type("CheckInDateTimeTxt", "2008-03-05 14:07:30");
  Type("CheckOutDateTimeTxt", "2008-03-06 12:00:00");
  Press("WriteCardBtn");
  Press("ReadCardBtn");
  // The real door lock is a local of this test while the dialog outlives it, so the global goes
  // back to the fake.
  DoorlockDevice = &device_;

  // CurrentCardNo was 1, and the card written next reads back as 2.
  EXPECT_EQ(Child<QLineEdit>(&form_, "CardNoTxt")->text(), "2");
  const auto frames = sim.Received();
  ASSERT_EQ(frames.size(), 2u);
  // Takes 18 bytes, from offset 2 up to but not including 20. The typed times appear as pairs of
  // decimal digits: 08 03 05 14 07 is 2008-03-05 14:07, with the 30 seconds left out, and 08 03 06
  // 12 00 is the check-out.
  EXPECT_EQ(Hex(Bytes(frames[0].begin() + 2, frames[0].begin() + 20)),
            "FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01");
}

}  // namespace
