#include "MemberTestFormUnit.h"

#include <QKeyEvent>
#include <string>

#include "BaseMemberUnit.h"
#include "GlobalUnit.h"
#include "MessageBoxUnit.h"
#include "ui_MemberTestFormUnit.h"

namespace {
// The dialog is shown only while a member card device is installed; a missing one acts as a device that fails.
TBaseMemberCard* Device() {
  static TBaseMemberCard none;
  return MemberDevice != nullptr ? MemberDevice : &none;
}

const QString kHotelCard = QStringLiteral("酒店会员卡");
// What the print button puts on card 88888888: a line break, then two lines.
const std::string kTestCardNo = "88888888";
const std::string kTestPrintText = "\r\n当前消费:100\r\n卡内余额:300";
}  // namespace

TMemberTestForm::TMemberTestForm(QWidget* owner) : QDialog(owner), ui(std::make_unique<Ui::TMemberTestForm>()) {
  ui->setupUi(this);
  auto handle = [this](QPushButton* button, void (TMemberTestForm::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); });
  };
  handle(ui->OpenPortBtn, &TMemberTestForm::OpenPortBtnClick);
  handle(ui->ClosePortBtn, &TMemberTestForm::ClosePortBtnClick);
  handle(ui->beepBtn, &TMemberTestForm::beepBtnClick);
  handle(ui->ReadCardBtn, &TMemberTestForm::ReadCardBtnClick);
  handle(ui->WriteCardBtn, &TMemberTestForm::WriteCardBtnClick);
  handle(ui->PrintCardBtn, &TMemberTestForm::PrintCardBtnClick);
}

TMemberTestForm::~TMemberTestForm() = default;

int TMemberTestForm::ChannelOf(const QString& cardType) {
  // The list shows the type in the interface's language.
  return cardType == kHotelCard || cardType == tr("酒店会员卡") ? TBaseMemberCard::kHotelChannel : TBaseMemberCard::kAllianceChannel;
}

void TMemberTestForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

void TMemberTestForm::OpenPortBtnClick() { Device()->OpenPort(); }
void TMemberTestForm::ClosePortBtnClick() { Device()->ClosePort(); }
void TMemberTestForm::beepBtnClick() { Device()->Beep(); }

void TMemberTestForm::ReadCardBtnClick() {
  std::string cardNo, password, expireDate, guestName, score;
  Device()->ReadCard(false, cardNo, password, expireDate, guestName, score, ChannelOf(ui->ChannelCmb->currentText()));
  ui->CardNoEdit->setText(QString::fromStdString(cardNo));
  ui->PasswordEdit->setText(QString::fromStdString(password));
}

// The password box is only ever written by a read; a write does not send it.
void TMemberTestForm::WriteCardBtnClick() {
  Device()->WriteCard(ui->CardNoEdit->text().toStdString(), "", "", "", ChannelOf(ui->ChannelCmb->currentText()));
}

void TMemberTestForm::PrintCardBtnClick() { Device()->PrintCard(kTestCardNo, kTestPrintText); }

void ShowMemberTestDialog() {
  TMemberTestForm form(nullptr);
  form.exec();
}
