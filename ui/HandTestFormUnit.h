// The hand card test dialog: works the installed hand card device by hand.
// It looks like the door lock test dialog; only its three port buttons and
// its read, write and erase buttons do anything.
#pragma once

#include <QDialog>
#include <memory>

class QKeyEvent;
namespace Ui {
class THandTestForm;
}

class THandTestForm : public QDialog {
  Q_OBJECT

 public:
  explicit THandTestForm(QWidget* owner = nullptr);
  ~THandTestForm() override;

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

  std::unique_ptr<Ui::THandTestForm> ui;
};

// Shows the test dialog without an owner, modally; the window calls it only
// while HandDevice is set.
void ShowHandTestDialog();
