// The member card test dialog: works the installed member card device by
// hand, for the hotel's own card or the alliance card.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QKeyEvent;
namespace Ui {
class TMemberTestForm;
}

class TMemberTestForm : public QDialog {
  Q_OBJECT

 public:
  explicit TMemberTestForm(QWidget* owner = nullptr);
  ~TMemberTestForm() override;

  // The device channel of a card type text: the hotel's own card only for its
  // exact name, the alliance card for anything else (also a typed text).
  static int ChannelOf(const QString& cardType);

 protected:
  // No button is a default or cancel button: Enter and Escape do nothing.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OpenPortBtnClick();
  void ClosePortBtnClick();
  void beepBtnClick();
  void ReadCardBtnClick();
  void WriteCardBtnClick();
  void PrintCardBtnClick();

  std::unique_ptr<Ui::TMemberTestForm> ui;
};

// Shows the test dialog without an owner, modally; the window calls it only
// while MemberDevice is set.
void ShowMemberTestDialog();
