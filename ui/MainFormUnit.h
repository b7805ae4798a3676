// The operator's main window: the interface's title, the listener's status
// lines, the menu and the tool bar. Creating it starts the listener of the
// current interface mode; destroying it stops the listener.
#pragma once

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <memory>
#include <vector>

#include "OperatorStatusUnit.h"

class QCloseEvent;
class QLabel;
class TServerControl;
class TServiceLink;
class TTcpServer;
namespace Ui {
class TMainForm;
}

// "KavloHoxa门锁接口" and its siblings, by interface mode (1 to 4); empty for any other.
QString ModeTitle(int mode);

struct TEncoderStatus;
// The status bar's encoder text: encoder 1 alone as "编码器 COM1：已打开";
// several each with its number, and beyond four only the count open and
// those that are not. `toolTip` gets every encoder, one a line.
QString EncoderStatusBarText(const std::vector<TEncoderStatus>& encoders, QString* toolTip);

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // FormCreate: the title of InterfaceMode, then StartServer. A listener that
  // cannot start is shown in the standard error box; the window is made all the same.
  explicit TMainForm(QWidget* owner = nullptr);
  // FormDestroy: StopServer, which waits for the PMS connections to end.
  ~TMainForm() override;

  // Ends the window as a granted close does, without the password: a stop the
  // system asks for (SIGTERM, SIGINT). Dialogs that are open, and any that the
  // code behind them opens afterwards, are cancelled.
  void CloseWithoutQuery();

  // The listener; inactive when it could not bind.
  TTcpServer* TCPServer() const;
  // The pictures of the actions: 0 options, 1 password change, 2 about, 3 exit.
  const QList<QIcon>& ImageList() const { return imageList_; }

 signals:
  // The close query allowed the window to close.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
  bool FormCloseQuery();
  void NameControls();
  void ExitActionExecute();
  void OptionActionExecute();
  void ChangePasswordActionExecute();
  void AboutActionExecute();
  void TestActionExecute();
  void AddStatusLine(const std::string& line);
  void CancelDialogs();
  void ShowStatus();
  void ShowStatusOf(const TOperatorStatus& status);

  std::unique_ptr<Ui::TMainForm> ui;
  QList<QIcon> imageList_;
  std::unique_ptr<TServerControl> server_;
  // Set when the window shows a running service instead of running one.
  TServiceLink* link_ = nullptr;
  QLabel* encoderStatus_ = nullptr;
  QLabel* listenerStatus_ = nullptr;
  QLabel* cardsStatus_ = nullptr;
  QLabel* fiasStatus_ = nullptr;  // shown only while there is a PMS key link
  QLabel* httpsStatus_ = nullptr;  // shown only while the HTTPS server listens
  bool closedWithoutQuery_ = false;
};
