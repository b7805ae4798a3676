#include "AboutFormUnit.h"

#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "ui_AboutFormUnit.h"

namespace {
const char* const kVersion = "版本 1.0.0.0";
const char* const kCopyright = "版权所有 © 2024 砚川信息技术";
const char* const kCompany = "苏州砚川信息技术有限公司";
}  // namespace

TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner), ui(std::make_unique<Ui::TAboutForm>()) {
  ui->setupUi(this);
  connect(ui->btnOK, &QPushButton::clicked, this, &QDialog::accept);
  FormCreate();
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::FormCreate() {
  // Every mode is named, the member card and hand card modes too.
  const QString title = ModeTitle(InterfaceMode);
  if (!title.isEmpty()) {
    setWindowTitle(QStringLiteral("关于 ") + title);
    ui->lblAppTitle->setText(title);
  }
  ui->lblVersion->setText(QString::fromUtf8(kVersion));
  ui->lblCopyright->setText(QString::fromUtf8(kCopyright));
  ui->lblCompany->setText(QString::fromUtf8(kCompany));
}
