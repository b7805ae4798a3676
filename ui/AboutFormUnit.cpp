#include "AboutFormUnit.h"

#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "ui_AboutFormUnit.h"

namespace {
const char* const kVersion = QT_TRANSLATE_NOOP("TAboutForm", "版本 1.0.0.0");
const char* const kCopyright = QT_TRANSLATE_NOOP("TAboutForm", "版权所有 © 2024 砚川信息技术");
const char* const kCompany = QT_TRANSLATE_NOOP("TAboutForm", "苏州砚川信息技术有限公司");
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
    setWindowTitle(tr("关于 %1").arg(title));
    ui->lblAppTitle->setText(title);
  }
  ui->lblVersion->setText(tr(kVersion));
  ui->lblCopyright->setText(tr(kCopyright));
  ui->lblCompany->setText(tr(kCompany));
}
