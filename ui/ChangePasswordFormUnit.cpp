#include "ChangePasswordFormUnit.h"

#include "CheckPasswordFormUnit.h"
#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxUnit.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "ui_ChangePasswordFormUnit.h"

TChangePasswordForm::TChangePasswordForm(QWidget* owner)
    : QDialog(owner), ui(std::make_unique<Ui::TChangePasswordForm>()) {
  ui->setupUi(this);
  TreatLinefeedAsEnter(this);
  connect(ui->btnOK, &QPushButton::clicked, this, [this] { Guarded(this, [this] { btnOKClick(); }); });
  connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TChangePasswordForm::~TChangePasswordForm() = default;

void TChangePasswordForm::btnOKClick() {
  const std::string password = PasswordEntry(ui->edtPswd->text());
  if (password != PasswordEntry(ui->edtConfirmPswd->text())) {
    ShowHint(this, tr("您两次输入的密码不一致，请重新输入！"), QMessageBox::Critical);
    return;
  }
  SysOption->Password = HashPassword(password);
  SysOption->Save();  // a failure leaves the dialog open, its error in the error box
  ShowHint(this, tr("管理员密码更改成功！"), QMessageBox::Information);
  accept();
}

void ChangeAdminPassword() {
  TChangePasswordForm form(MainForm);
  form.exec();
}
