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

TEST_F(OptionFormTest, StoredPortIsPreselectedWithoutRegardToCaseAndOkStoresWhatShows) {
  struct Case {
    std::string stored;
    QString shown;
  } cases[] = {{"COM3", "COM3"}, {"com3", "COM3"}, {"Com7", "COM7"}, {"COM12", "COM1"}, {"", "COM1"},
               {"/dev/ttyUSB0", "COM1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Option->PortName = c.stored;
    auto form = Open();
    EXPECT_EQ(Combo(form.get())->currentText(), c.shown);
    std::vector<SeenBox> boxes;
    PressOk(form.get(), boxes);
    EXPECT_EQ(Stored("PortName"), c.shown.toStdString());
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
