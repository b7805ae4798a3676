// The member card and hand card test dialogs as real widgets on Qt's
// offscreen platform, against the scripted devices.
#include "HandTestFormUnit.h"
#include "MemberTestFormUnit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "DateTimeUnit.h"
#include "FakeDevices.h"
#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

// Finds a widget by object name, searching nested children too. The names are therefore part of
// what these tests fix, and renaming a widget in a form breaks them.
template <class T>
T* Child(QObject* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromLatin1(name));
  // Puts the name into the failure output, which a bare null pointer would not show.
  EXPECT_NE(child, nullptr) << name;
  return child;
}

QString Text(QObject* form, const char* edit) { return Child<QLineEdit>(form, edit)->text(); }

// Opens a Show...TestDialog and notes what became modal, then closes it.
struct ModalSeen {
  QString className, caption;
};
// A modal dialog blocks inside show() until it is closed, so the code that inspects and closes it
// must be queued first. The zero timer fires once the dialog's own event loop runs. If nothing
// becomes modal, both strings stay empty, which the main window test uses to tell that no dialog
// opened.
template <class Show>
ModalSeen ShowAndClose(Show show) {
  ModalSeen seen;
  QTimer::singleShot(0, [&seen] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      seen = {modal->metaObject()->className(), modal->windowTitle()};
      modal->close();
    }
  });
  show();
  return seen;
}

// Members are built before the constructor body runs, so the form exists before HandDevice is set,
// and the destructor clears the pointer before the form is destroyed.
class HandTestFormTest : public ::testing::Test {
 protected:
  HandTestFormTest() { HandDevice = &device; }
  ~HandTestFormTest() override { HandDevice = nullptr; }
  // click() runs the connected slots before it returns, so the device calls can be checked
  // straight away.
  void Press(const char* button) { Child<QPushButton>(&form, button)->click(); }

  FakeHandCard device;
  THandTestForm form;
};

TEST_F(HandTestFormTest, ButtonsWorkTheHandCardDevice) {
  // The read comes last because one form serves the whole loop, and a number it had shown could
  // still stand in the field for the buttons after it.
  const std::pair<const char*, const char*> cases[] = {{"OpenPortBtn", "OpenPort"},   {"beepBtn", "Beep"},
                                                       {"ClosePortBtn", "ClosePort"}, {"WriteCardBtn", "WriteHand"},
                                                       {"EraseCardBtn", "EraseHand"}, {"ReadCardBtn", "ReadHand"}};
  for (const auto& [button, call] : cases) {
    device.calls.clear();
    Press(button);
    EXPECT_EQ(device.calls, std::vector<std::string>{call}) << button;
    // Only a read shows the number, whatever the device answered.
    EXPECT_EQ(Text(&form, "HandNoTxt"), std::string(button) == "ReadCardBtn" ? "H17" : "") << button;
  }
}

TEST_F(HandTestFormTest, ReadShowsWhatTheDeviceGaveEvenNothing) {
  // A failed read still shows H17, so the form displays the number without looking at the device's
  // result.
  device.result = false;
  Press("ReadCardBtn");
  EXPECT_EQ(Text(&form, "HandNoTxt"), "H17");
  device.handNo.clear();
  Press("ReadCardBtn");
  EXPECT_EQ(Text(&form, "HandNoTxt"), "");
}

TEST_F(HandTestFormTest, OpensWithTheDoorLockDialogsStay) {
  EXPECT_EQ(form.windowTitle(), "测试");
  const TDateTime checkIn = ParseRequestDateTime(Text(&form, "CheckInDateTimeTxt").toStdString());
  const TDateTime checkOut = ParseRequestDateTime(Text(&form, "CheckOutDateTimeTxt").toStdString());
  // Dates count in days, so the difference times 24 is in hours: 1 + 48 = 49.
  EXPECT_NEAR((checkOut - checkIn) * 24, 49.0, 1e-6);  // an hour back, two days on
  // Check-in lies one hour, 1/24 of a day, before now. The 5 seconds of tolerance cover the time
  // since the form was built and the loss of fractions in the text.
  EXPECT_NEAR(Now() - checkIn, 1.0 / 24, 5.0 / 86400);
  // The three fields are joined into one string, so this checks their combined digits and not
  // where one field ends.
  EXPECT_EQ(Text(&form, "RoomBuildingCodeTxt") + Text(&form, "RoomFloorCodeTxt") + Text(&form, "RoomNoTxt"), "000101");
}

class MemberTestFormTest : public ::testing::Test {
 protected:
  MemberTestFormTest() { MemberDevice = &device; }
  ~MemberTestFormTest() override { MemberDevice = nullptr; }
  void Press(const char* button) { Child<QPushButton>(&form, button)->click(); }
  QComboBox* Channel() { return Child<QComboBox>(&form, "ChannelCmb"); }

  FakeMemberCard device;
  TMemberTestForm form;
};

TEST_F(MemberTestFormTest, ChannelByCardTypeText) {
  // Only the exact hotel card text gives -1. A trailing blank, an empty text or anything typed
  // falls to 11.
  const std::pair<QString, int> cases[] = {
      {"酒店会员卡", -1}, {"Kavlo联盟卡", 11}, {"typed", 11}, {"", 11}, {"酒店会员卡 ", 11}};
  for (const auto& [text, channel] : cases) EXPECT_EQ(TMemberTestForm::ChannelOf(text), channel) << text.toStdString();
}

TEST_F(MemberTestFormTest, OpensOnTheHotelCard) {
  EXPECT_EQ(form.windowTitle(), "测试");
  EXPECT_TRUE(Channel()->isEditable());
  EXPECT_EQ(Channel()->currentText(), "酒店会员卡");
  EXPECT_EQ(Channel()->count(), 2);
}

TEST_F(MemberTestFormTest, PortButtons) {
  Press("OpenPortBtn");
  Press("beepBtn");
  Press("ClosePortBtn");
  EXPECT_EQ(device.calls, (std::vector<std::string>{"OpenPort", "Beep", "ClosePort"}));
}

TEST_F(MemberTestFormTest, ReadShowsCardNumberAndPasswordOnly) {
  // The second entry is the one with channel 11, and the dialog reads with mode false.
  Channel()->setCurrentIndex(1);
  Press("ReadCardBtn");
  EXPECT_EQ(device.calls, std::vector<std::string>{"ReadCard false|11"});
  EXPECT_EQ(Text(&form, "CardNoEdit"), "M001");
  EXPECT_EQ(Text(&form, "PasswordEdit"), "pw");
}

// The three values after the card number go out empty, and the typed password appears in neither
// call.
TEST_F(MemberTestFormTest, WriteSendsTheCardNumberButNotThePassword) {
  Child<QLineEdit>(&form, "CardNoEdit")->setText("8001");
  Child<QLineEdit>(&form, "PasswordEdit")->setText("secret");
  Press("WriteCardBtn");
  // Typing changes the text but not the selected index, so the second call's 11 shows that the
  // channel is taken from the text.
  Channel()->setEditText("typed by hand");
  Press("WriteCardBtn");
  EXPECT_EQ(device.calls, (std::vector<std::string>{"WriteCard 8001||||-1", "WriteCard 8001||||11"}));
}

TEST_F(MemberTestFormTest, PrintPutsTheFixedTextOnTheTestCard) {
  Press("PrintCardBtn");
  // The card number is fixed as well; nothing was entered in the form before the press.
  EXPECT_EQ(device.calls, std::vector<std::string>{"PrintCard 88888888|\r\n当前消费:100\r\n卡内余额:300"});
}

TEST(TestDialogsTest, ShowOperationsOpenTheirDialogModally) {
  FakeHandCard hand;
  FakeMemberCard member;
  HandDevice = &hand;
  MemberDevice = &member;
  const ModalSeen handSeen = ShowAndClose(&ShowHandTestDialog);
  const ModalSeen memberSeen = ShowAndClose(&ShowMemberTestDialog);
  // The pointers are cleared before the checks, as the fakes are local and nothing may point at
  // them once the test ends.
  HandDevice = nullptr;
  MemberDevice = nullptr;
  EXPECT_EQ(handSeen.className, "THandTestForm");
  EXPECT_EQ(handSeen.caption, "测试");
  EXPECT_EQ(memberSeen.className, "TMemberTestForm");
  EXPECT_EQ(memberSeen.caption, "测试");
}

// The window's test action in modes 3 and 4 opens the mode's dialog, and
// only while the mode's device is installed.
TEST(TestDialogsTest, MainWindowTestActionByMode) {
  TempDir dir;
  TSysOption sys(dir.File("Option.ini"));
  sys.MemberPortNo = sys.HandPortNo = 0;
  SysOption = &sys;
  FakeHandCard hand;
  FakeMemberCard member;
  struct Case {
    int mode;
    bool installed;
    const char* dialog;  // empty: nothing opens
  };
  // Both devices are installed or removed together, so the dialog that opens depends on the mode
  // alone.
  for (const Case& c : {Case{3, true, "TMemberTestForm"}, Case{4, true, "THandTestForm"}, Case{3, false, ""},
                        Case{4, false, ""}}) {
    SCOPED_TRACE(c.mode);
    InterfaceMode = c.mode;
    MemberDevice = c.installed ? &member : nullptr;
    HandDevice = c.installed ? &hand : nullptr;
    // A new window is built for each case, after the mode and the devices are set, so it starts
    // out in that mode.
    TMainForm form;
    QAction* test = form.findChild<QAction*>("TestAction");
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(ShowAndClose([test] { test->trigger(); }).className, c.dialog);
  }
  // These globals outlive the test while the objects behind them are local, so they are reset by
  // hand; there is no fixture here to do it.
  InterfaceMode = 0;
  MemberDevice = nullptr;
  HandDevice = nullptr;
  SysOption = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The 0 keeps a platform already set in the environment, so the tests can be run on a real
  // display. It must come before QApplication, which picks the platform when it is constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // Widgets cannot be created without a QApplication, so it must exist before the tests run and
  // outlive them all. This is why the tests have their own main.
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
