// The window's parts for several encoders: the status bar, and the encoder
// selector of the test dialog and of the option dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "DoorlockTestFormUnit.h"
#include "FakeParts.h"
#include "IniFile.h"
#include "MainFormUnit.h"
#include "OperatorStatusUnit.h"
#include "OptionFormUnit.h"
#include "UiSupport.h"

namespace {

TEncoderStatus Encoder(int number, const char* port, TEncoderState state, const char* reason = "") {
  TEncoderStatus e;
  e.Number = number;
  e.Port = port;
  e.State = state;
  e.Reason = reason;
  return e;
}

TEST(EncoderStatusBar, OneEncoderReadsAsAlwaysSeveralEachByNumberManyOnlyTheTroubled) {
  QString tip;
  EXPECT_EQ(EncoderStatusBarText({Encoder(1, "COM1", TEncoderState::Open)}, &tip), QStringLiteral("编码器 COM1：已打开"));
  EXPECT_EQ(EncoderStatusBarText({TEncoderStatus{}}, &tip), QStringLiteral("编码器：未打开"));

  const std::vector<TEncoderStatus> three{Encoder(1, "COM1", TEncoderState::Open),
                                          Encoder(2, "/dev/ttyUSB0", TEncoderState::NotOpen, "No such file or directory"),
                                          Encoder(3, "tcp://10.0.0.50:4001", TEncoderState::Closed)};
  EXPECT_EQ(EncoderStatusBarText(three, &tip),
            QStringLiteral("编码器1 COM1：已打开  |  编码器2 /dev/ttyUSB0：未打开（No such file or directory）  |  "
                           "编码器3 tcp://10.0.0.50:4001：已关闭"));

  std::vector<TEncoderStatus> six;
  for (int n = 1; n <= 6; ++n) six.push_back(Encoder(n, "COM1", TEncoderState::Open));
  six[3] = Encoder(4, "tcp://10.0.0.51:4001", TEncoderState::NotOpen, "Connection refused");
  EXPECT_EQ(EncoderStatusBarText(six, &tip),
            QStringLiteral("编码器 5/6 已打开  |  编码器4 tcp://10.0.0.51:4001：未打开（Connection refused）"));
  EXPECT_EQ(tip.split(QLatin1Char('\n')).size(), 6);  // every encoder in the tooltip
}

class EncodersUiTest : public UiTest {
 protected:
  EncodersUiTest() {
    WriteAll(OptionFile(), "[DoorlockOption]\r\nPortName=COM1\r\n[Encoder2]\r\nPortName=tcp://10.0.0.50:4001\r\n");
    Option->Load();
    Option->LoadEncoders(false, "127.0.0.1", 9873);
    DoorlockDevice = &one_;
    SetExtraEncoders({&two_});
  }
  ~EncodersUiTest() override { SetExtraEncoders({}); }

  FakeDoorlock one_, two_;
};

TEST_F(EncodersUiTest, TestDialogWorksTheChosenEncoder) {
  TDoorlockTestForm form;
  auto* encoders = Child<QComboBox>(&form, "EncoderCmb");
  ASSERT_EQ(encoders->count(), 2);
  EXPECT_EQ(encoders->itemText(1), QStringLiteral("编码器2  tcp://10.0.0.50:4001"));
  encoders->setCurrentIndex(1);
  Child<QPushButton>(&form, "WriteCardBtn")->click();
  Child<QPushButton>(&form, "ReadCardBtn")->click();
  EXPECT_EQ(two_.writes.size(), 1u);
  EXPECT_EQ(two_.reads, 1);
  EXPECT_TRUE(one_.writes.empty());
  EXPECT_EQ(one_.reads, 0);

  // Encoder 1 alone: the dialog as it always was, without a selector.
  SetExtraEncoders({});
  TDoorlockTestForm single;
  EXPECT_EQ(single.findChild<QComboBox*>(QStringLiteral("EncoderCmb")), nullptr);
}

TEST_F(EncodersUiTest, OptionDialogSavesThePortOfTheChosenEncodersSection) {
  TOptionForm form;
  form.show();
  auto* encoders = Child<QComboBox>(&form, "EncoderCmb");
  auto* port = Child<QComboBox>(&form, "PortNameCmb");
  EXPECT_EQ(port->currentText(), QStringLiteral("COM1"));
  encoders->setCurrentIndex(1);
  EXPECT_EQ(port->currentText(), QStringLiteral("tcp://10.0.0.50:4001"));
  EXPECT_FALSE(Child<QCheckBox>(&form, "chkAutoReadCard")->isEnabled());  // encoder 1's key
  port->setEditText(QStringLiteral("tcp://10.0.0.60:4001"));
  std::vector<SeenBox> boxes;
  ModalScript script;
  script.Box(boxes);
  Child<QPushButton>(&form, "OKBtn")->click();
  script.Finish();
  ASSERT_EQ(boxes.size(), 1u);
  const IniFile ini(OptionFile());
  EXPECT_EQ(ini.ReadValue("Encoder2", "PortName").value_or(""), "tcp://10.0.0.60:4001");
  EXPECT_EQ(ini.ReadValue("DoorlockOption", "PortName").value_or(""), "COM1");
  EXPECT_EQ(Option->EncoderPortName(2), "tcp://10.0.0.60:4001");
}

}  // namespace
