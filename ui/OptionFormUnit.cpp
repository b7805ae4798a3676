#include "OptionFormUnit.h"

#include <QComboBox>
#include <QKeyEvent>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "DoorlockTestFormUnit.h"
#include "GlobalUnit.h"
#include "MessageBoxUnit.h"
#include "OptionUnit.h"
#include "ui_OptionFormUnit.h"

namespace {

// Device nodes named `prefix` followed by a number, in numeric order (ttyS2 before ttyS10).
std::vector<std::string> NumberedNodes(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::pair<unsigned long, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    found.emplace_back(std::stoul(digits), entry.path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [number, path] : found) paths.push_back(std::move(path));
  return paths;
}

}  // namespace

std::vector<std::string> ListSerialPorts(const std::string& devFolder) {
  const std::filesystem::path dev(devFolder);
  std::vector<std::string> ports;
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
    for (auto& path : NumberedNodes(dev, prefix)) ports.push_back(std::move(path));
  }
  // Stable names of USB adapters, whatever order they were plugged in.
  std::vector<std::string> byId;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dev / "serial" / "by-id", ec))
    byId.push_back(entry.path().string());
  std::sort(byId.begin(), byId.end());
  ports.insert(ports.end(), byId.begin(), byId.end());
  return ports;
}

TOptionForm::TOptionForm(QWidget* owner, const std::string& devFolder)
    : QDialog(owner), ui(std::make_unique<Ui::TOptionForm>()) {
  ui->setupUi(this);
  // A USB encoder has no COM name here: offer what the machine has.
  for (const std::string& port : ListSerialPorts(devFolder)) ui->PortNameCmb->addItem(QString::fromStdString(port));
  // Port names are paths: no inline completion, which would turn a typed
  // "/dev/ttyS1" into a listed "/dev/ttyS10" or "com3" into "COM3".
  ui->PortNameCmb->setCompleter(nullptr);
  EncoderCmb = AddEncoderSelector(this, ui->FormLayout, ui->PortNameCmb);
  if (EncoderCmb != nullptr)
    connect(EncoderCmb, &QComboBox::currentIndexChanged, this, [this] { ShowEncoder(Encoder()); });
  connect(ui->OKBtn, &QPushButton::clicked, this, [this] { Guarded(this, [this] { OKBtnClick(); }); });
  connect(ui->CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

TOptionForm::~TOptionForm() = default;

void TOptionForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  // Neither button has auto-default (that would make 修改 the default for the
  // port field), so Enter on a focused button arrives here: it presses that one.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) button->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TOptionForm::FormCreate() { ShowEncoder(1); }

int TOptionForm::Encoder() const { return EncoderCmb != nullptr ? EncoderCmb->currentData().toInt() : 1; }

void TOptionForm::ShowEncoder(int encoder) {
  const TOption::TFields fields = Option->Fields();
  // Shown exactly as stored, listed or not (a by-id path, a udev alias, a pty
  // link): OK without a change must give the same port back.
  const QString stored = QString::fromStdString(encoder == 1 ? fields.PortName : Option->EncoderPortName(encoder));
  ui->PortNameCmb->setCurrentIndex(ui->PortNameCmb->findText(stored, Qt::MatchFixedString | Qt::MatchCaseSensitive));
  ui->PortNameCmb->setEditText(stored);
  ui->chkAutoReadCard->setChecked(fields.AutoReadCard);
  // The check box is encoder 1's key; the other sections hold only their port here.
  ui->chkAutoReadCard->setEnabled(encoder == 1);
}

void TOptionForm::OKBtnClick() {
  if (const int encoder = Encoder(); encoder != 1) {
    Option->SaveEncoderPortName(encoder, ui->PortNameCmb->currentText().toStdString());
    ShowHint(this, tr("参数已经发生变化,请重新启动程序"), QMessageBox::Information);
    accept();
    return;
  }
  {
    // PMS threads save the counter meanwhile, and with it these two fields.
    const auto fields = Option->LockFields();
    Option->PortName = ui->PortNameCmb->currentText().toStdString();
    Option->AutoReadCard = ui->chkAutoReadCard->isChecked();
  }
  Option->Save();  // a failure keeps the dialog open, its error in the error box
  ShowHint(this, tr("参数已经发生变化,请重新启动程序"), QMessageBox::Information);
  accept();
}
