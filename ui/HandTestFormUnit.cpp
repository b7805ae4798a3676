#include "HandTestFormUnit.h"

#include <QKeyEvent>
#include <string>

#include "BaseHandUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockTestFormUnit.h"
#include "GlobalUnit.h"
#include "MessageBoxUnit.h"
#include "ui_HandTestFormUnit.h"

namespace {
// The dialog is shown only while a hand card device is installed; a missing one acts as a device that fails.
TBaseHandCard* Device() {
  static TBaseHandCard none;
  return HandDevice != nullptr ? HandDevice : &none;
}
}  // namespace

THandTestForm::THandTestForm(QWidget* owner) : QDialog(owner), ui(std::make_unique<Ui::THandTestForm>()) {
  ui->setupUi(this);
  auto handle = [this](QPushButton* button, void (THandTestForm::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); });
  };
  handle(ui->OpenPortBtn, &THandTestForm::OpenPortBtnClick);
  handle(ui->ClosePortBtn, &THandTestForm::ClosePortBtnClick);
  handle(ui->beepBtn, &THandTestForm::beepBtnClick);
  handle(ui->ReadCardBtn, &THandTestForm::ReadCardBtnClick);
  handle(ui->WriteCardBtn, &THandTestForm::WriteCardBtnClick);
  handle(ui->EraseCardBtn, &THandTestForm::EraseCardBtnClick);
  FormCreate();
}

THandTestForm::~THandTestForm() = default;

void THandTestForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

// The same stay as the door lock test dialog shows, though no button reads it here.
void THandTestForm::FormCreate() {
  const auto [checkIn, checkOut] = TDoorlockTestForm::DefaultStay(Now());
  ui->CheckInDateTimeTxt->setText(QString::fromStdString(checkIn));
  ui->CheckOutDateTimeTxt->setText(QString::fromStdString(checkOut));
}

void THandTestForm::OpenPortBtnClick() { Device()->OpenPort(); }
void THandTestForm::ClosePortBtnClick() { Device()->ClosePort(); }
void THandTestForm::beepBtnClick() { Device()->Beep(); }

void THandTestForm::ReadCardBtnClick() {
  std::string handNo;
  Device()->ReadHand(handNo);
  ui->HandNoTxt->setText(QString::fromStdString(handNo));
}

void THandTestForm::WriteCardBtnClick() {
  std::string handNo;
  Device()->WriteHand(handNo);
}

void THandTestForm::EraseCardBtnClick() {
  std::string handNo;
  Device()->EraseHand(handNo);
}

void ShowHandTestDialog() {
  THandTestForm form(nullptr);
  form.exec();
}
