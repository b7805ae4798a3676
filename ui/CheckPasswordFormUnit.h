// The administrator password prompt, and the entry rule both password dialogs share.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <string>

namespace Ui {
class TCheckPasswordForm;
}

// An edit box's entry: its text without leading and trailing blanks and control characters.
std::string PasswordEntry(const QString& text);

// Makes the Linefeed key act in `dialog` as Enter does. Typing tools and
// remote keyboards send it for a typed line end, and Qt gives it no key of
// its own: the password would be typed and its line end silently ignored.
void TreatLinefeedAsEnter(QDialog* dialog);

class TCheckPasswordForm : public QDialog {
  Q_OBJECT

 public:
  explicit TCheckPasswordForm(QWidget* owner = nullptr);
  ~TCheckPasswordForm() override;

 private:
  // Closes with OK when the entry is the administrator password; otherwise
  // says so and stays open with the typed text kept.
  void btnOKClick();

  std::unique_ptr<Ui::TCheckPasswordForm> ui;
};

// Asks for the administrator password over the main window; true when the
// operator entered it, false on Cancel, Escape or the close box.
bool CheckAdminPassword();
