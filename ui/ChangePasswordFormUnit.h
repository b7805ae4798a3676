// The administrator password change dialog.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TChangePasswordForm;
}

class TChangePasswordForm : public QDialog {
  Q_OBJECT

 public:
  explicit TChangePasswordForm(QWidget* owner = nullptr);
  ~TChangePasswordForm() override;

 private:
  // Two equal entries become the hashed password, saved at once; the dialog
  // closes only after both happened.
  void btnOKClick();

  std::unique_ptr<Ui::TChangePasswordForm> ui;
};

// Shows the change dialog over the main window. Does not ask for the current
// password: the caller has done that.
void ChangeAdminPassword();
