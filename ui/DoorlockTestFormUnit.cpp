#include "DoorlockTestFormUnit.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "BaseDoorlockUnit.h"
#include "EncoderClaimUnit.h"
#include "GlobalUnit.h"
#include "IssueCardUnit.h"
#include "MessageBoxUnit.h"
#include "OptionUnit.h"
#include "RequestTextUnit.h"
#include "ServiceLinkUnit.h"
#include "SysOptionUnit.h"
#include "ui_DoorlockTestFormUnit.h"

namespace {
constexpr TDateTime kOneHour = 1.0 / 24;
constexpr TDateTime kTwoDays = 2.0;
const std::string kTestGuest = "Test";

// The dialog is shown only while a door lock is installed; a missing one acts as a device that fails.
TBaseDoorlock* Device(int encoder) {
  static TBaseDoorlock none;
  TBaseDoorlock* device = DoorlockForEncoder(encoder);
  return device != nullptr ? device : &none;
}

// The operator's card operation waits for the encoder like a test write from
// the control socket: PMS requests first, and a key link meeting it answers
// busy. Bounded: the window must not hang behind a PMS that never lets go.
constexpr auto kClaimWait = std::chrono::seconds(30);
// A write or an erase never waits behind another write: it would land on the card just made.
TEncoderClaim ClaimForOperator(int encoder, const std::string& what, bool write) {
  const std::string who = what + " by " + CallerText(getuid(), getpid());
  std::optional<TEncoderClaim> claim = write ? ClaimEncoderToWrite(encoder, TClaimPriority::Operator, who, {}, kClaimWait)
                                             : ClaimEncoder(encoder, TClaimPriority::Operator, who, {}, kClaimWait);
  if (!claim)
    throw std::runtime_error(QCoreApplication::translate("TDoorlockTestForm", "编码器%1忙，请稍后再试")
                                 .arg(encoder)
                                 .toStdString());
  return std::move(*claim);
}
}  // namespace

QComboBox* AddEncoderSelector(QWidget* form, QBoxLayout* layout, QWidget* first) {
  if (EncoderCount() <= 1) return nullptr;  // encoder 1 alone: the dialog as it always was
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(QCoreApplication::translate("EncoderSelector", "编码器"), form);
  auto* box = new QComboBox(form);
  box->setObjectName(QStringLiteral("EncoderCmb"));
  label->setBuddy(box);
  for (int n = 1; n <= EncoderCount(); ++n) {
    const std::string port = Option != nullptr ? Option->EncoderPortName(n) : std::string();
    box->addItem(QCoreApplication::translate("EncoderSelector", "编码器%1  %2").arg(n).arg(QString::fromStdString(port)), n);
  }
  row->addWidget(label);
  row->addWidget(box, 1);
  layout->insertLayout(0, row);
  if (first != nullptr) QWidget::setTabOrder(box, first);
  return box;
}

TDoorlockTestForm::TDoorlockTestForm(QWidget* owner) : QDialog(owner), ui(std::make_unique<Ui::TDoorlockTestForm>()) {
  ui->setupUi(this);
  EncoderCmb = AddEncoderSelector(this, ui->FormLayout, ui->OpenPortBtn);
  auto handle = [this](QPushButton* button, void (TDoorlockTestForm::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); });
  };
  handle(ui->OpenPortBtn, &TDoorlockTestForm::OpenPortBtnClick);
  handle(ui->ClosePortBtn, &TDoorlockTestForm::ClosePortBtnClick);
  handle(ui->beepBtn, &TDoorlockTestForm::beepBtnClick);
  handle(ui->ReadCardBtn, &TDoorlockTestForm::ReadCardBtnClick);
  handle(ui->WriteCardBtn, &TDoorlockTestForm::WriteCardBtnClick);
  handle(ui->EraseCardBtn, &TDoorlockTestForm::EraseCardBtnClick);
  // A running service's encoder is the service's: only the read and the test write go to it.
  if (TServiceLink::Installed() != nullptr)
    for (QPushButton* button : {ui->OpenPortBtn, ui->ClosePortBtn, ui->beepBtn, ui->EraseCardBtn}) button->setEnabled(false);
  FormCreate();
}

TDoorlockTestForm::~TDoorlockTestForm() = default;

std::pair<std::string, std::string> TDoorlockTestForm::DefaultStay(TDateTime now) {
  return {FormatStamp(now - kOneHour), FormatStamp(now + kTwoDays)};
}

void TDoorlockTestForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

void TDoorlockTestForm::FormCreate() {
  const auto [checkIn, checkOut] = DefaultStay(Now());
  ui->CheckInDateTimeTxt->setText(QString::fromStdString(checkIn));
  ui->CheckOutDateTimeTxt->setText(QString::fromStdString(checkOut));
}

int TDoorlockTestForm::Encoder() const { return EncoderCmb != nullptr ? EncoderCmb->currentData().toInt() : 1; }

void TDoorlockTestForm::OpenPortBtnClick() { Device(Encoder())->OpenPort(); }
void TDoorlockTestForm::ClosePortBtnClick() { Device(Encoder())->ClosePort(); }
void TDoorlockTestForm::beepBtnClick() { Device(Encoder())->Beep(); }
void TDoorlockTestForm::EraseCardBtnClick() {
  const TEncoderClaim claim = ClaimForOperator(Encoder(), "card erase", true);
  Device(Encoder())->EraseCard();
}

void TDoorlockTestForm::ReadCardBtnClick() {
  int64_t cardNo = 0;
  if (TServiceLink* link = TServiceLink::Installed()) {
    bool done = false;
    std::string error;
    if (!link->ReadCard(Encoder(), done, cardNo, error)) throw std::runtime_error(error);
  } else {
    const TEncoderClaim claim = ClaimForOperator(Encoder(), "card read", false);
    Device(Encoder())->ReadCard(cardNo);
  }
  ui->CardNoTxt->setText(QString::number(cardNo));
}

// The issue request's steps (record store included) on the typed values,
// without the request's delays on the entered times.
void TDoorlockTestForm::WriteCardBtnClick() {
  TIssueCard card;
  card.RoomBuildingCode = ui->RoomBuildingCodeTxt->text().toStdString();
  card.RoomFloorCode = ui->RoomFloorCodeTxt->text().toStdString();
  card.RoomNo = ui->RoomNoTxt->text().toStdString();
  card.GuestName = kTestGuest;
  // A text that does not read raises here, before any store or device call.
  card.CheckIn = ParseRequestDateTime(ui->CheckInDateTimeTxt->text().toStdString());
  card.CheckOut = ParseRequestDateTime(ui->CheckOutDateTimeTxt->text().toStdString());
  card.IsCopy = ui->IsCopyCheckBox->isChecked();
  card.Encoder = Encoder();
  int64_t cardNo = 0;
  if (TServiceLink* link = TServiceLink::Installed()) {
    // Checked here first, so that a text that does not read says so before anything is sent.
    const TTestCard typed{card.RoomBuildingCode, card.RoomFloorCode, card.RoomNo,
                          ui->CheckInDateTimeTxt->text().toStdString(), ui->CheckOutDateTimeTxt->text().toStdString(),
                          card.IsCopy};
    bool done = false;
    std::string error;
    if (!link->WriteCard(Encoder(), typed, done, cardNo, error)) throw std::runtime_error(error);
    return;
  }
  const TEncoderClaim claim = ClaimForOperator(card.Encoder, "test write", true);
  IssueTestCard(card, CallerText(getuid(), getpid()), cardNo);
}

void ShowDoorlockTestDialog() {
  TDoorlockTestForm form(nullptr);
  form.exec();
}
