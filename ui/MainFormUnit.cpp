#include "MainFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <exception>

#include "AboutFormUnit.h"
#include "ActivityFeedUnit.h"
#include "BaseDoorlockUnit.h"
#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "GlobalUnit.h"
#include "HandTestFormUnit.h"
#include "MemberTestFormUnit.h"
#include "MessageBoxUnit.h"
#include "OperatorStatusUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "ServerControlUnit.h"
#include "ServiceLinkUnit.h"
#include "ui_MainFormUnit.h"

namespace {

// A menu entry that shows its action's caption and picture and runs it.
void LinkMenuItem(QAction* item, QAction* action) {
  auto copy = [item, action] {
    item->setText(action->text());
    item->setIcon(action->icon());
    item->setEnabled(action->isEnabled());
  };
  copy();
  QObject::connect(action, &QAction::changed, item, copy);
  QObject::connect(item, &QAction::triggered, action, &QAction::trigger);
}

}  // namespace

QString ModeTitle(int mode) {
  switch (mode) {
    case 1: return QCoreApplication::translate("TMainForm", "KavloHoxa门锁接口");
    case 2: return QCoreApplication::translate("TMainForm", "KavloHoxa公安接口");
    case 3: return QCoreApplication::translate("TMainForm", "KavloHoxa会员卡接口");
    case 4: return QCoreApplication::translate("TMainForm", "KavloHoxa手牌接口");
    default: return {};
  }
}

TMainForm::TMainForm(QWidget* owner)
    : QMainWindow(owner), ui(std::make_unique<Ui::TMainForm>()), link_(TServiceLink::Installed()) {
  ui->setupUi(this);
  setWindowIcon(QIcon(QStringLiteral(":/images/quarvel.png")));
  imageList_ = {QIcon(QStringLiteral(":/images/action-options.png")),
                QIcon(QStringLiteral(":/images/action-password.png")),
                QIcon(QStringLiteral(":/images/action-about.png")),
                QIcon(QStringLiteral(":/images/action-exit.png"))};
  ui->OptionAction->setIcon(imageList_[0]);
  ui->ChangePasswordAction->setIcon(imageList_[1]);
  ui->AboutAction->setIcon(imageList_[2]);
  ui->ExitAction->setIcon(imageList_[3]);
  NameControls();

  LinkMenuItem(ui->ExitMenuItem, ui->ExitAction);
  LinkMenuItem(ui->OptionMenuItem, ui->OptionAction);
  LinkMenuItem(ui->T1, ui->TestAction);
  LinkMenuItem(ui->ChangePasswordMenuItem, ui->ChangePasswordAction);
  LinkMenuItem(ui->AboutMenuItem, ui->AboutAction);
  connect(ui->ExitAction, &QAction::triggered, this, [this] { ExitActionExecute(); });
  connect(ui->OptionAction, &QAction::triggered, this, [this] { Guarded(this, [this] { OptionActionExecute(); }); });
  connect(ui->ChangePasswordAction, &QAction::triggered, this,
          [this] { Guarded(this, [this] { ChangePasswordActionExecute(); }); });
  connect(ui->AboutAction, &QAction::triggered, this, [this] { Guarded(this, [this] { AboutActionExecute(); }); });
  connect(ui->TestAction, &QAction::triggered, this, [this] { Guarded(this, [this] { TestActionExecute(); }); });

  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // The status bar: encoder, listener, cards of the day.
  encoderStatus_ = new QLabel(this);
  encoderStatus_->setObjectName(QStringLiteral("EncoderStatus"));
  listenerStatus_ = new QLabel(this);
  listenerStatus_->setObjectName(QStringLiteral("ListenerStatus"));
  cardsStatus_ = new QLabel(this);
  cardsStatus_->setObjectName(QStringLiteral("CardsStatus"));
  fiasStatus_ = new QLabel(this);
  fiasStatus_->setObjectName(QStringLiteral("FiasStatus"));
  fiasStatus_->hide();
  httpsStatus_ = new QLabel(this);
  httpsStatus_->setObjectName(QStringLiteral("HttpsStatus"));
  httpsStatus_->hide();
  ui->StatusBar->addWidget(encoderStatus_, 1);
  ui->StatusBar->addWidget(listenerStatus_);
  ui->StatusBar->addWidget(cardsStatus_);
  ui->StatusBar->addWidget(fiasStatus_);
  ui->StatusBar->addWidget(httpsStatus_);
  if (TActivityFeed* feed = TActivityFeed::Installed()) {
    connect(feed, &TActivityFeed::StatusUpdated, this, &TMainForm::ShowStatus);
    feed->Attach(ui->InfoMemo);
  }
  // Only the clock moves this: "today" ends at midnight. Nothing asks the encoder.
  auto* clock = new QTimer(this);
  connect(clock, &QTimer::timeout, this, &TMainForm::ShowStatus);
  clock->start(60 * 1000);
  ShowStatus();
  FormCreate();
}

TMainForm::~TMainForm() {
  FormDestroy();
  if (TActivityFeed* feed = TActivityFeed::Installed()) {
    feed->Flush();  // the listener's last lines, while the list is still there
    feed->Detach(ui->InfoMemo);
  }
}

void TMainForm::NameControls() {
  // The tool bar makes its buttons and the menu its separator; they get the names the code and tests look for.
  ui->ToolBar->widgetForAction(ui->OptionAction)->setObjectName(QStringLiteral("OptionButton"));
  ui->ToolBar->widgetForAction(ui->ChangePasswordAction)->setObjectName(QStringLiteral("ChangePasswordButton"));
  ui->ToolBar->widgetForAction(ui->AboutAction)->setObjectName(QStringLiteral("HelpButton"));
  ui->ToolBar->widgetForAction(ui->ExitAction)->setObjectName(QStringLiteral("ExitButton"));
  int separators = 0;
  for (QAction* action : ui->ToolBar->actions()) {
    if (!action->isSeparator()) continue;
    const QString name = QStringLiteral("ToolButton%1").arg(++separators);
    action->setObjectName(name);
    if (QWidget* widget = ui->ToolBar->widgetForAction(action)) widget->setObjectName(name);
  }
  for (QAction* action : ui->ToolsMenu->actions())
    if (action->isSeparator()) action->setObjectName(QStringLiteral("N1"));
}

void TMainForm::FormCreate() {
  // Date-times are read and written in the fixed forms "yyyy-MM-dd" and
  // "hh:mm:ss" by the program's own conversions, which never consult the
  // regional settings; nothing to fix here.
  QString title = ModeTitle(InterfaceMode);
  if (link_ != nullptr) {
    // A view of the service that runs there: its settings are changed where it runs.
    title += tr(" - 运行中的服务 %1").arg(QString::fromStdString(ProgramFolder));
    ui->OptionAction->setEnabled(false);
    ui->ChangePasswordAction->setEnabled(false);
  }
  SetApplicationTitle(title);
  setWindowTitle(title);
  if (link_ != nullptr) return;

  server_ = std::make_unique<TServerControl>([this](const std::string& line) { AddStatusLine(line); });
  try {
    server_->StartServer();
  } catch (const std::exception& e) {
    WriteLine(e.what());
    ShowStandardError(e.what(), this);
  }
}

void TMainForm::FormDestroy() {
  if (!server_) return;
  try {
    server_->StopServer();
  } catch (const std::exception& e) {
    WriteLine(e.what());
  }
  server_.reset();
}

TTcpServer* TMainForm::TCPServer() const { return server_ ? server_->TCPServer() : nullptr; }

void TMainForm::AddStatusLine(const std::string& line) {
  // Through the feed, so that it stands after the activity that came before it.
  if (TActivityFeed* feed = TActivityFeed::Installed()) {
    feed->Add(line);
    feed->Flush();
    return;
  }
  ui->InfoMemo->appendPlainText(QString::fromStdString(line));
}

namespace {

// Above this many encoders the bar names only those that are not open; the
// tooltip lists them all.
constexpr std::size_t kEncodersListedInFull = 4;

QString Tr(const char* text) { return QCoreApplication::translate("TMainForm", text); }

// One encoder's state; `number` 0 leaves the number out (encoder 1 alone, as it always read).
QString EncoderStateText(const TEncoderStatus& e, int number) {
  const QString port = QString::fromStdString(e.Port);
  const QString since =
      QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(e.Since)).toString(QStringLiteral("HH:mm"));
  const QString reason = QString::fromStdString(e.Reason);
  if (number == 0) {
    switch (e.State) {
      case TEncoderState::Unknown: return Tr("编码器：未打开");
      case TEncoderState::Open: return Tr("编码器 %1：已打开").arg(port);
      case TEncoderState::NotOpen: return Tr("编码器 %1：未打开（%2）").arg(port, reason);
      case TEncoderState::NotAnswering: return Tr("编码器 %1：自 %2 起无应答").arg(port, since);
      case TEncoderState::Closed: return Tr("编码器 %1：已关闭").arg(port);
    }
    return {};
  }
  const QString n = QString::number(number);
  switch (e.State) {
    case TEncoderState::Unknown: return Tr("编码器%1：未打开").arg(n);
    case TEncoderState::Open: return Tr("编码器%1 %2：已打开").arg(n, port);
    case TEncoderState::NotOpen: return Tr("编码器%1 %2：未打开（%3）").arg(n, port, reason);
    case TEncoderState::NotAnswering: return Tr("编码器%1 %2：自 %3 起无应答").arg(n, port, since);
    case TEncoderState::Closed: return Tr("编码器%1 %2：已关闭").arg(n, port);
  }
  return {};
}

}  // namespace

QString EncoderStatusBarText(const std::vector<TEncoderStatus>& encoders, QString* toolTip) {
  if (encoders.size() <= 1) {
    const QString text = EncoderStateText(encoders.empty() ? TEncoderStatus{} : encoders.front(), 0);
    if (toolTip != nullptr) *toolTip = text;
    return text;
  }
  QStringList all, notOpen;
  int open = 0;
  for (const TEncoderStatus& e : encoders) {
    const QString text = EncoderStateText(e, e.Number);
    all << text;
    if (e.State == TEncoderState::Open) ++open;
    else notOpen << text;
  }
  if (toolTip != nullptr) *toolTip = all.join(QLatin1Char('\n'));
  if (encoders.size() <= kEncodersListedInFull) return all.join(QStringLiteral("  |  "));
  QString text = Tr("编码器 %1/%2 已打开").arg(open).arg(encoders.size());
  if (!notOpen.isEmpty()) text += QStringLiteral("  |  ") + notOpen.join(QStringLiteral("  |  "));
  return text;
}

void TMainForm::ShowStatus() {
  if (link_ == nullptr) return ShowStatusOf(OperatorStatus());
  if (link_->Connected()) return ShowStatusOf(link_->Status());
  encoderStatus_->setText(tr("运行中的服务已停止（%1），等待它再次启动").arg(QString::fromStdString(link_->SocketPath())));
  encoderStatus_->setToolTip({});
  listenerStatus_->clear();
  cardsStatus_->clear();
}

void TMainForm::ShowStatusOf(const TOperatorStatus& status) {
  QString toolTip;
  encoderStatus_->setText(EncoderStatusBarText(status.Encoders, &toolTip));
  encoderStatus_->setToolTip(toolTip);
  listenerStatus_->setText(status.ListenerPort == 0
                               ? tr("监听：未启动")
                               : tr("监听端口 %1，PMS 连接 %2")
                                     .arg(status.ListenerPort)
                                     .arg(static_cast<qulonglong>(status.PmsConnections)));
  cardsStatus_->setText(tr("今日发卡 %1").arg(status.CardsToday));
  fiasStatus_->setText(QString::fromStdString(status.FiasLink));
  fiasStatus_->setVisible(!status.FiasLink.empty());
  const THttpsStatus& https = status.Https;
  httpsStatus_->setText(https.Tls ? tr("HTTPS %1，证书到期 %2").arg(QString::fromStdString(https.Address),
                                                               QString::fromStdString(https.CertificateExpiry.substr(0, 10)))
                                  : tr("HTTP %1（本机，经反向代理）").arg(QString::fromStdString(https.Address)));
  httpsStatus_->setToolTip(https.LastRequest.empty() ? tr("尚无请求")
                                                     : tr("最近请求：%1").arg(QString::fromStdString(https.LastRequest)));
  httpsStatus_->setVisible(!https.Address.empty());
}

bool TMainForm::FormCloseQuery() {
  bool allowed = false;
  Guarded(this, [&] { allowed = CheckAdminPassword(); });
  return allowed;
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Closing a view of a running service ends nothing: no password.
  if (link_ == nullptr && !FormCloseQuery()) {
    event->ignore();
    return;
  }
  event->accept();
  emit Closed();
}

void TMainForm::CloseWithoutQuery() {
  if (closedWithoutQuery_) return;
  closedWithoutQuery_ = true;
  CancelDialogs();
  // A cancelled dialog returns into code that may show the next one (an error
  // box, say); those are cancelled as they come, until the window is gone.
  auto* sweep = new QTimer(this);
  connect(sweep, &QTimer::timeout, this, &TMainForm::CancelDialogs);
  sweep->start(50);
  emit Closed();
}

void TMainForm::CancelDialogs() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) dialog->reject();
}

void TMainForm::ExitActionExecute() { close(); }

void TMainForm::OptionActionExecute() {
  if (!CheckAdminPassword()) return;
  switch (InterfaceMode) {
    case 1:
      if (TBaseDoorlock* device = DoorlockDevice.load()) device->ShowOptions();
      break;
    case 2:
      if (PoliceDevice != nullptr) PoliceDevice->ShowOptions();
      break;
    case 3:
      if (MemberDevice != nullptr) MemberDevice->ShowOptions();
      break;
    case 4:
      if (HandDevice != nullptr) HandDevice->ShowOptions();
      break;
  }
}

void TMainForm::ChangePasswordActionExecute() {
  if (CheckAdminPassword()) ChangeAdminPassword();
}

void TMainForm::AboutActionExecute() {
  TAboutForm about(this);
  about.exec();
}

void TMainForm::TestActionExecute() {
  if (InterfaceMode == 1 && (DoorlockDevice.load() != nullptr || link_ != nullptr)) {
    ShowDoorlockTestDialog();
  } else if (InterfaceMode == 2 && PoliceDevice != nullptr) {
    // No guest on the device: nothing to show.
    if (const std::optional<TGuest> guest = PoliceDevice->ReadGuest())
      ShowMessageBox(this, QString::fromStdString(TPoliceMessageHandler::GuestXml(*guest)), ApplicationTitle(),
                     QMessageBox::NoIcon);
  } else if (InterfaceMode == 3 && MemberDevice != nullptr) {
    ShowMemberTestDialog();
  } else if (InterfaceMode == 4 && HandDevice != nullptr) {
    ShowHandTestDialog();
  }
}
