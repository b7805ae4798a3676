#include "CheckPasswordFormUnit.h"

#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxUnit.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "ui_CheckPasswordFormUnit.h"

std::string PasswordEntry(const QString& text) { return PasswordEntry(text.toStdString()); }

TCheckPasswordForm::TCheckPasswordForm(QWidget* owner)
    : QDialog(owner), ui(std::make_unique<Ui::TCheckPasswordForm>()) {
  ui->setupUi(this);
  connect(ui->btnOK, &QPushButton::clicked, this, [this] { Guarded(this, [this] { btnOKClick(); }); });
  connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TCheckPasswordForm::~TCheckPasswordForm() = default;

void TCheckPasswordForm::btnOKClick() {
  if (VerifyPassword(SysOption->Password, PasswordEntry(ui->edtPswd->text()))) {
    accept();
    return;
  }
  ShowHint(this, tr("密码错误 ！"), QMessageBox::Critical);
  ui->edtPswd->setFocus();
}

bool CheckAdminPassword() {
  TCheckPasswordForm form(MainForm);
  return form.exec() == QDialog::Accepted;
}
