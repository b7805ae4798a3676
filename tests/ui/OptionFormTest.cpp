#include "OptionFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTest>
#include <filesystem>

#include "IniFile.h"
#include "UiSupport.h"

namespace {

const QString kRestart = QStringLiteral("参数已经发生变化,请重新启动程序");

class OptionFormTest : public UiTest {
 protected:
  OptionFormTest() { std::filesystem::create_directory(dev_.Path() / "empty"); }
  // A dialog that sees no serial port of this machine, so the cases do not depend on it.
  std::unique_ptr<TOptionForm> Open() {
    auto form = std::make_unique<TOptionForm>(nullptr, dev_.File("empty"));
    form->show();
    return form;
  }
  static QComboBox* Combo(QWidget* form) { return Child<QComboBox>(form, "PortNameCmb"); }
  // Presses OK; the boxes it shows are noted.
  static void PressOk(QWidget* form, std::vector<SeenBox>& boxes) {
    ModalScript script;
    script.Box(boxes);
    Child<QPushButton>(form, "OKBtn")->click();
    script.Finish();
  }
  std::string Stored(const char* key) const {
    return IniFile(OptionFile()).ReadValue("DoorlockOption", key).value_or("<none>");
  }

  TempDir dev_;
};

TEST_F(OptionFormTest, LooksAsDesigned) {
  auto form = Open();
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Orvane智能门锁"));
  EXPECT_EQ(Child<QLabel>(form.get(), "Label1")->text(), QStringLiteral("设置端口  "));
  EXPECT_EQ(Child<QPushButton>(form.get(), "OKBtn")->text(), QStringLiteral("修改"));
  EXPECT_EQ(Child<QPushButton>(form.get(), "CancelBtn")->text(), QStringLiteral("取消"));
  EXPECT_EQ(Child<QCheckBox>(form.get(), "chkAutoReadCard")->text(), QStringLiteral("自动读卡"));
  QComboBox* combo = Combo(form.get());
  EXPECT_TRUE(combo->isEditable());
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  EXPECT_EQ(items, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7"}));
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  EXPECT_EQ(QApplication::focusWidget(), combo);
}

TEST_F(OptionFormTest, StoredPortShowsAsItIsAndOkKeepsIt) {
  for (const char* stored : {"COM3", "com3", "COM12", "/dev/serial/by-id/usb-Maker_Encoder-if00-port0", "/dev/encoder",
                             "/tmp/encoder-pty", ""}) {
    SCOPED_TRACE(stored);
    Option->PortName = stored;
    auto form = Open();
    EXPECT_EQ(Combo(form.get())->currentText().toStdString(), stored);
    std::vector<SeenBox> boxes;
    PressOk(form.get(), boxes);
    EXPECT_EQ(Option->PortName, stored);
    EXPECT_EQ(Stored("PortName"), stored);
  }
}

TEST_F(OptionFormTest, KeyedPortIsSavedExactlyAsTyped) {
  // Typed key by key into the cleared field; Tab leaves it, as the operator does on the way to 修改.
  for (const char* typed : {"com3", "Com7", "COM", "/dev/ttyS", "COM12", "/dev/ttyUSB0", "/dev/serial/by-id/usb-X-port0"}) {
    SCOPED_TRACE(typed);
    auto form = Open();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QComboBox* combo = Combo(form.get());
    ASSERT_EQ(QApplication::focusWidget(), combo);
    combo->clearEditText();
    QTest::keyClicks(combo, typed);
    QTest::keyClick(combo, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), combo);
    std::vector<SeenBox> boxes;
    PressOk(form.get(), boxes);
    EXPECT_EQ(Stored("PortName"), typed);
  }
}

TEST_F(OptionFormTest, EnterPressesOnlyTheFocusedButton) {
  struct Case {
    const char* button;
    bool saved;
  } cases[] = {{"CancelBtn", false}, {"OKBtn", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    std::filesystem::remove(OptionFile());
    Option->PortName = "COM2";
    auto form = Open();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    Combo(form.get())->setEditText("/dev/encoder");
    QPushButton* button = Child<QPushButton>(form.get(), c.button);
    for (int i = 0; i < 4 && QApplication::focusWidget() != button; ++i)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button);
    std::vector<SeenBox> boxes;
    ModalScript script;
    if (c.saved) script.Box(boxes);
    QTest::keyClick(button, Qt::Key_Return);
    script.Finish();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Option->PortName, c.saved ? "/dev/encoder" : "COM2");
    EXPECT_EQ(std::filesystem::exists(OptionFile()), c.saved);
  }
}

TEST_F(OptionFormTest, OkSavesTheTypedTextTheCheckBoxAndTheCounter) {
  Option->CurrentCardNo = 4711;
  for (const QString& typed : {QStringLiteral("COM12"), QStringLiteral("/dev/ttyUSB0"), QStringLiteral(" com2 "),
                              QStringLiteral("")}) {
    SCOPED_TRACE(typed.toStdString());
    auto form = Open();
    Combo(form.get())->setEditText(typed);
    Child<QCheckBox>(form.get(), "chkAutoReadCard")->setChecked(typed.isEmpty());
    std::vector<SeenBox> boxes;
    PressOk(form.get(), boxes);

    EXPECT_EQ(Option->PortName, typed.toStdString());
    EXPECT_EQ(Stored("PortName"), typed.trimmed().toStdString());  // the file trims values as it reads them
    EXPECT_EQ(Stored("AutoReadCard"), typed.isEmpty() ? "1" : "0");
    EXPECT_EQ(Stored("CurrentCardNo"), "4711");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kRestart);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Accepted);
  }
}

TEST_F(OptionFormTest, CheckBoxShowsTheStoredFlag) {
  for (bool flag : {true, false}) {
    WriteAll(OptionFile(), std::string("[DoorlockOption]\r\nAutoReadCard=") + (flag ? "1" : "0") + "\r\n");
    Option->Load();
    auto form = Open();
    EXPECT_EQ(Child<QCheckBox>(form.get(), "chkAutoReadCard")->isChecked(), flag);
  }
}

TEST_F(OptionFormTest, CancelEscapeAndEnterChangeNothing) {
  Option->PortName = "COM2";
  auto form = Open();
  QComboBox* combo = Combo(form.get());
  combo->setEditText("COM9");
  QTest::keyClick(combo, Qt::Key_Return);
  QTest::keyClick(combo, Qt::Key_Escape);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(combo->count(), 7) << "Enter must not add the typed text as an item";
  Child<QPushButton>(form.get(), "CancelBtn")->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(Option->PortName, "COM2");
  EXPECT_FALSE(std::filesystem::exists(OptionFile()));
}

TEST_F(OptionFormTest, SaveFailureShowsTheErrorAndKeepsTheDialog) {
  MakeOptionFileUnwritable();
  auto form = Open();
  Combo(form.get())->setEditText("COM5");
  std::vector<SeenBox> boxes;
  PressOk(form.get(), boxes);
  ASSERT_EQ(boxes.size(), 1u);  // no restart message
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes[0].text.toStdString(), "Unable to write to " + Option->FileName);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(Option->PortName, "COM5");  // already taken over
}

TEST_F(OptionFormTest, PresentSerialPortsFollowTheComItems) {
  for (const char* node : {"ttyS10", "ttyS2", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS", "ttySx", "tty0", "ttyUSB"})
    WriteAll(dev_.File(node), "");
  std::filesystem::create_directories(dev_.Path() / "serial" / "by-id");
  for (const char* link : {"usb-Maker_B-if00", "usb-Maker_A-if00"}) WriteAll(dev_.File(std::string("serial/by-id/") + link), "");
  const std::vector<std::string> expected = {dev_.File("ttyS2"),   dev_.File("ttyS10"),  dev_.File("ttyUSB0"),
                                             dev_.File("ttyUSB1"), dev_.File("ttyACM0"),
                                             dev_.File("serial/by-id/usb-Maker_A-if00"),
                                             dev_.File("serial/by-id/usb-Maker_B-if00")};
  EXPECT_EQ(ListSerialPorts(dev_.Folder()), expected);

  Option->PortName = dev_.File("ttyUSB1");
  TOptionForm form(nullptr, dev_.Folder());
  QComboBox* combo = Combo(&form);
  ASSERT_EQ(combo->count(), 7 + static_cast<int>(expected.size()));
  EXPECT_EQ(combo->itemText(6), "COM7");
  EXPECT_EQ(combo->itemText(7).toStdString(), expected[0]);
  EXPECT_EQ(combo->currentText().toStdString(), dev_.File("ttyUSB1"));
}

}  // namespace
