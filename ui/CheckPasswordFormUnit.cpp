#include "CheckPasswordFormUnit.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxUnit.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "ui_CheckPasswordFormUnit.h"

std::string PasswordEntry(const QString& text) { return PasswordEntry(text.toStdString()); }

namespace {

// X's Linefeed keysym; Qt reports it with the key code of the character.
constexpr quint32 kLinefeedKeysym = 0xff0a;

class TLinefeedAsEnter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Sees the key after the focused control left it (an edit box or a button
  // ignores it), so Enter's own routing decides: the default button, or the
  // button that has the focus.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() != Qt::NoModifier || (key->key() != '\n' && key->nativeVirtualKey() != kLinefeedKeysym))
      return false;
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(watched, &enter);
    return true;
  }
};

}  // namespace

void TreatLinefeedAsEnter(QDialog* dialog) { dialog->installEventFilter(new TLinefeedAsEnter(dialog)); }

TCheckPasswordForm::TCheckPasswordForm(QWidget* owner)
    : QDialog(owner), ui(std::make_unique<Ui::TCheckPasswordForm>()) {
  ui->setupUi(this);
  TreatLinefeedAsEnter(this);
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
