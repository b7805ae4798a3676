// The door lock test dialog: works the installed door lock by hand and issues
// a card the way a PMS issue request does, with the values typed here.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <utility>

#include "DateTimeUnit.h"

class QComboBox;
class QKeyEvent;
namespace Ui {
class TDoorlockTestForm;
}

class TDoorlockTestForm : public QDialog {
  Q_OBJECT

 public:
  explicit TDoorlockTestForm(QWidget* owner = nullptr);
  ~TDoorlockTestForm() override;

  // The check-in and check-out texts a dialog opened at `now` shows: an hour
  // earlier and two days later, as "yyyy-mm-dd hh:nn:ss".
  static std::pair<std::string, std::string> DefaultStay(TDateTime now);

 protected:
  // No button is a default or cancel button: Enter and Escape do nothing.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FormCreate();
  void OpenPortBtnClick();
  void ClosePortBtnClick();
  void beepBtnClick();
  void ReadCardBtnClick();
  void WriteCardBtnClick();
  void EraseCardBtnClick();

  // The encoder the buttons work: the selector's choice, 1 without one.
  int Encoder() const;

  std::unique_ptr<Ui::TDoorlockTestForm> ui;
  QComboBox* EncoderCmb = nullptr;  // only with several encoders
};

class QBoxLayout;
class QWidget;
// With several encoders, a row "编码器 [编码器N  port]" put first in `layout`
// (ahead of `first` in the tab order), each item's data the encoder's
// number; null, and nothing added, with encoder 1 alone.
QComboBox* AddEncoderSelector(QWidget* form, QBoxLayout* layout, QWidget* first);

// Shows the test dialog without an owner, modally; the window calls it only
// while DoorlockDevice is set.
void ShowDoorlockTestDialog();
