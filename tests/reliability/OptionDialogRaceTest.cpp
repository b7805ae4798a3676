// The option dialog saved while PMS requests issue cards: the dialog sets the
// port and the check box that the counter's saves read, and each card sets the
// counter that the dialog's save reads. Run under ThreadSanitizer (the CI
// pass) this shows whether those fields are shared without a guard.
#include <QCheckBox>
#include <QComboBox>
#include <atomic>
#include <thread>

#include "IniFile.h"
#include "OptionFormUnit.h"
#include "QuarvelUnit.h"
#include "UiSupport.h"

namespace {

constexpr int kSaves = 12;

class OptionDialogBesideIssues : public UiTest {};

TEST_F(OptionDialogBesideIssues, BothSidesSavesLandWhole) {
  TempDir noPorts;
  TQuarvel doorlock;  // only its counter, as every issued card advances it
  std::atomic<bool> stop{false};
  std::thread issuing([&] {
    while (!stop) doorlock.NextCardNo();
  });
  QString chosen;
  for (int i = 0; i < kSaves; ++i) {
    TOptionForm form(nullptr, noPorts.File("none"));
    form.show();
    chosen = QStringLiteral("COM%1").arg(i % 7 + 1);
    Child<QComboBox>(&form, "PortNameCmb")->setEditText(chosen);
    Child<QCheckBox>(&form, "chkAutoReadCard")->setChecked(i % 2 == 0);
    std::vector<SeenBox> boxes;
    ModalScript script;
    script.Box(boxes);
    Child<QPushButton>(&form, "OKBtn")->click();
    script.Finish();
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(boxes[0].text, QStringLiteral("参数已经发生变化,请重新启动程序"));  // saved, no error
  }
  stop = true;
  issuing.join();

  // The counter's last save came after the dialog's last: it carries both.
  const IniFile ini(OptionFile());
  EXPECT_EQ(ini.ReadInteger("DoorlockOption", "CurrentCardNo", -1), Option->CurrentCardNo);
  EXPECT_EQ(ini.ReadString("DoorlockOption", "PortName", ""), chosen.toStdString());
  EXPECT_EQ(ini.ReadBool("DoorlockOption", "AutoReadCard", true), (kSaves - 1) % 2 == 0);
}

}  // namespace
