#include "DoorlockTestFormUnit.h"

#include <QKeyEvent>
#include <cstdint>

#include "BaseDoorlockUnit.h"
#include "GlobalUnit.h"
#include "IssueRecordStoreUnit.h"
#include "MessageBoxUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"
#include "ui_DoorlockTestFormUnit.h"

namespace {
constexpr TDateTime kOneHour = 1.0 / 24;
constexpr TDateTime kTwoDays = 2.0;
const std::string kTestGuest = "Test";
constexpr int kGuestCardType = 1;

// The dialog is shown only while a door lock is installed; a missing one acts as a device that fails.
TBaseDoorlock* Device() {
  static TBaseDoorlock none;
  TBaseDoorlock* device = DoorlockDevice.load();
  return device != nullptr ? device : &none;
}
}  // namespace

TDoorlockTestForm::TDoorlockTestForm(QWidget* owner) : QDialog(owner), ui(std::make_unique<Ui::TDoorlockTestForm>()) {
  ui->setupUi(this);
  auto handle = [this](QPushButton* button, void (TDoorlockTestForm::*handler)()) {
    connect(button, &QPushButton::clicked, this, [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); });
  };
  handle(ui->OpenPortBtn, &TDoorlockTestForm::OpenPortBtnClick);
  handle(ui->ClosePortBtn, &TDoorlockTestForm::ClosePortBtnClick);
  handle(ui->beepBtn, &TDoorlockTestForm::beepBtnClick);
  handle(ui->ReadCardBtn, &TDoorlockTestForm::ReadCardBtnClick);
  handle(ui->WriteCardBtn, &TDoorlockTestForm::WriteCardBtnClick);
  handle(ui->EraseCardBtn, &TDoorlockTestForm::EraseCardBtnClick);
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

void TDoorlockTestForm::OpenPortBtnClick() { Device()->OpenPort(); }
void TDoorlockTestForm::ClosePortBtnClick() { Device()->ClosePort(); }
void TDoorlockTestForm::beepBtnClick() { Device()->Beep(); }
void TDoorlockTestForm::EraseCardBtnClick() { Device()->EraseCard(); }

void TDoorlockTestForm::ReadCardBtnClick() {
  int64_t cardNo = 0;
  Device()->ReadCard(cardNo);
  ui->CardNoTxt->setText(QString::number(cardNo));
}

// The issue request's steps (record store included) on the typed values,
// without the request's delays on the entered times.
void TDoorlockTestForm::WriteCardBtnClick() {
  const std::string building = ui->RoomBuildingCodeTxt->text().toStdString();
  const std::string floor = ui->RoomFloorCodeTxt->text().toStdString();
  const std::string room = ui->RoomNoTxt->text().toStdString();
  const std::string roomKey = building + floor + room;
  // A text that does not read raises here, before any store or device call.
  const TDateTime checkIn = ParseRequestDateTime(ui->CheckInDateTimeTxt->text().toStdString());
  const TDateTime checkOut = ParseRequestDateTime(ui->CheckOutDateTimeTxt->text().toStdString());
  const bool isCopy = ui->IsCopyCheckBox->isChecked();
  int64_t cardNo = 0;

  TIssueRecordStore& store = RecordStore();
  TDateTime cardCheckIn = checkIn;
  if (SysOption->UseNativeDoorlockDb) {
    if (isCopy) {
      cardCheckIn = store.GetLastCheckInTime(roomKey);
      if (cardCheckIn == 0) {
        cardCheckIn = IncMinutes(Now(), -SysOption->DelayMinutes);
        store.AddRoom(roomKey, cardCheckIn);
      }
    } else {
      cardCheckIn = IncMinutes(Now(), -SysOption->DelayMinutes);
    }
  }

  const bool written = Device()->WriteCard("", building, floor, room, kTestGuest, cardCheckIn, cardCheckIn, checkOut,
                                           checkOut, isCopy, cardNo);

  if (written && SysOption->UseNativeDoorlockDb && !isCopy) store.UpdateLastCheckInTime(roomKey, cardCheckIn);
  if (SysOption->SaveDoorlockRecord)
    store.AddIssueCardRecord("", std::to_string(cardNo), roomKey, kGuestCardType, cardCheckIn, checkIn, checkOut, isCopy,
                             kTestGuest, Now());
}

void ShowDoorlockTestDialog() {
  TDoorlockTestForm form(nullptr);
  form.exec();
}
