#include "MainFormUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QTest>
#include <QToolButton>
#include <clocale>
#include <cstring>
#include <thread>

#include "AboutFormUnit.h"
#include "BaseDoorlockUnit.h"
#include "DescriptorLimitUnit.h"
#include "BasePoliceUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "FrameworkUnit.h"
#include "MessageBoxUnit.h"
#include "OptionFormUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "QtApplicationUnit.h"
#include "QuarvelUnit.h"
#include "ServerControlUnit.h"
#include "SysOptionUnit.h"
#include "TcpServerUnit.h"
#include "UiSupport.h"

namespace {

const QString kStartLine = QStringLiteral("门锁接口监听服务器已经启动...");
const QString kStopLine = QStringLiteral("接口监听服务器已经停止。");

struct CountingDoorlock : TBaseDoorlock {
  int options = 0;
  void ShowOptions() override { ++options; }
};

struct OneGuestPolice : TBasePolice {
  std::optional<TGuest> guest;
  std::optional<TGuest> ReadGuest() override { return guest; }
};

// A listening socket on all IPv4 addresses, so that the listener cannot bind its port.
class Squatter {
 public:
  Squatter() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Squatter() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool Connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class MainFormTest : public UiTest {
 protected:
  MainFormTest() { SysOption->Password = "admin"; }

  // Answers the next password prompt with the right password or cancels it.
  static void AnswerPrompt(ModalScript& script, bool right) {
    script.On<TCheckPasswordForm>([right](TCheckPasswordForm* d) {
      if (right) TypeAndPress(d, "edtPswd", "admin", "btnOK");
      else Child<QPushButton>(d, "btnCancel")->click();
    });
  }
  static QAction* Action(QWidget* form, const char* name) { return Child<QAction>(form, name); }
  // Triggers an action and answers the modal widgets it opens.
  static void Trigger(QWidget* form, const char* action, ModalScript& script) {
    Action(form, action)->trigger();
    script.Finish();
  }
};

// The status line that states the connection cap under this process's open-file limit.
QString CapLine() { return QString::fromStdString(ConnectionCapLine(SysOption->MaxConnections, OpenFileLimit())); }

TEST_F(MainFormTest, CreationNamesTheModeAndStartsTheListener) {
  struct Case {
    int mode;
    QString title;
  } cases[] = {{1, "KavloHoxa门锁接口"}, {2, "KavloHoxa公安接口"}, {3, "KavloHoxa会员卡接口"}, {4, "KavloHoxa手牌接口"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    InterfaceMode = c.mode;
    TMainForm form;
    EXPECT_EQ(form.windowTitle(), c.title);
    EXPECT_EQ(ApplicationTitle(), c.title);
    ASSERT_NE(form.TCPServer(), nullptr);
    EXPECT_TRUE(form.TCPServer()->Active());
    EXPECT_TRUE(Connects(form.TCPServer()->LocalPort()));
  }
  InterfaceMode = 1;
  TMainForm form;
  QPlainTextEdit* memo = Child<QPlainTextEdit>(&form, "InfoMemo");
  EXPECT_EQ(MemoLines(&form), (QStringList{kStartLine, CapLine()}));  // exactly the start lines, stamped
  EXPECT_FALSE(memo->isReadOnly());
  EXPECT_FALSE(form.windowIcon().isNull());
}

TEST_F(MainFormTest, DestructionStopsTheListenerAfterItsLastLine) {
  QString lastMemo;
  int port = 0;
  {
    TMainForm form;
    port = form.TCPServer()->LocalPort();
    QObject::connect(Child<QPlainTextEdit>(&form, "InfoMemo"), &QPlainTextEdit::textChanged, [&] {
      lastMemo = form.findChild<QPlainTextEdit*>("InfoMemo")->toPlainText();
    });
  }
  const QStringList lines = lastMemo.split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].endsWith(" " + kStartLine)) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith(" " + CapLine())) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].endsWith(" " + kStopLine)) << lines[2].toStdString();
  EXPECT_FALSE(Connects(port));
}

TEST_F(MainFormTest, ListenerThatCannotBindIsShownAndTheWindowStays) {
  Squatter squatter;
  SysOption->DoorlockPortNo = squatter.Port();
  std::vector<SeenBox> boxes;
  ModalScript script;
  script.Box(boxes);
  TMainForm form;
  script.Finish();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes[0].caption, QStringLiteral("KavloHoxa门锁接口"));
  EXPECT_EQ(boxes[0].text.toStdString().rfind("Could not bind socket on port " + std::to_string(squatter.Port()), 0), 0u)
      << boxes[0].text.toStdString();
  form.show();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.TCPServer()->Active());
  // The start line, the notice with the setting and what to do, then the reason as the log has it.
  const QStringList lines = MemoLines(&form);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_TRUE(lines[1].contains(QStringLiteral("[SysOption] DoorlockPortNo=%1").arg(squatter.Port()))) << lines[1].toStdString();
  EXPECT_EQ(lines[2], boxes[0].text);
}

TEST_F(MainFormTest, MenusAndToolBarCarryTheActions) {
  TMainForm form;
  auto entries = [](QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->objectName() + "=" + (a->isSeparator() ? "-" : a->text());
    return out;
  };
  QMenuBar* bar = Child<QMenuBar>(&form, "MainMenu");
  QStringList titles;
  for (QAction* a : bar->actions()) titles << a->text();
  EXPECT_EQ(titles, QStringList({"文件(&F)", "工具(&T)", "帮助(&H)"}));
  EXPECT_EQ(entries(bar->actions()[0]->menu()), QStringList({"ExitMenuItem=退出(&X)"}));
  EXPECT_EQ(entries(bar->actions()[1]->menu()),
            QStringList({"OptionMenuItem=选项(&O)...", "T1=测试(&T)", "N1=-", "ChangePasswordMenuItem=更改管理员密码(&C)"}));
  EXPECT_EQ(entries(bar->actions()[2]->menu()), QStringList({"AboutMenuItem=关于(&A)..."}));

  QToolBar* toolBar = Child<QToolBar>(&form, "ToolBar");
  QStringList buttons;
  for (QAction* a : toolBar->actions()) buttons << toolBar->widgetForAction(a)->objectName();
  EXPECT_EQ(buttons, QStringList({"OptionButton", "ChangePasswordButton", "ToolButton1", "HelpButton", "ToolButton2",
                                  "ExitButton"}));
  // Each button runs its action and shows its picture of the image list.
  struct Button {
    const char *button, *action;
    int image;
  } expected[] = {{"OptionButton", "OptionAction", 0},
                  {"ChangePasswordButton", "ChangePasswordAction", 1},
                  {"HelpButton", "AboutAction", 2},
                  {"ExitButton", "ExitAction", 3}};
  ASSERT_EQ(form.ImageList().size(), 4);
  for (const Button& b : expected) {
    SCOPED_TRACE(b.button);
    EXPECT_EQ(Child<QToolButton>(&form, b.button)->defaultAction(), Action(&form, b.action));
    EXPECT_FALSE(form.ImageList()[b.image].isNull());
    EXPECT_EQ(Action(&form, b.action)->icon().cacheKey(), form.ImageList()[b.image].cacheKey());
  }
  EXPECT_TRUE(Action(&form, "TestAction")->icon().isNull());
  EXPECT_EQ(toolBar->widgetForAction(Action(&form, "TestAction")), nullptr);
  EXPECT_NE(Child<QStatusBar>(&form, "StatusBar"), nullptr);
}

TEST_F(MainFormTest, CloseWaitsForTheAdministratorPassword) {
  TMainForm form;
  int closed = 0;
  QObject::connect(&form, &TMainForm::Closed, [&] { ++closed; });
  form.show();
  // Every way of closing asks: the close box, the exit action, its menu entry.
  for (const char* way : {"close box", "ExitAction", "ExitMenuItem"}) {
    SCOPED_TRACE(way);
    ModalScript script;
    AnswerPrompt(script, false);
    if (std::strcmp(way, "close box") == 0) form.close();
    else Action(&form, way)->trigger();
    script.Finish();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.TCPServer()->Active());
    EXPECT_EQ(closed, 0);
  }
  ModalScript script;
  AnswerPrompt(script, true);
  Action(&form, "ExitAction")->trigger();
  script.Finish();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(closed, 1);
}

// A stop the system asks for (SIGTERM, SIGINT) ends the window without the
// password, also while the close prompt and its error box are open on it.
TEST_F(MainFormTest, CloseWithoutQueryCancelsOpenDialogsAndCloses) {
  TMainForm form;
  int closed = 0;
  QObject::connect(&form, &TMainForm::Closed, [&] { ++closed; });
  form.show();
  ModalScript script;
  script.On<TCheckPasswordForm>([](TCheckPasswordForm* d) { TypeAndPress(d, "edtPswd", "wrong", "btnOK"); });
  script.On<QMessageBox>([&form](QMessageBox*) { form.CloseWithoutQuery(); });
  form.close();
  script.Finish();
  EXPECT_EQ(closed, 1);
  for (QWidget* window : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<QDialog*>(window) != nullptr && window->isVisible()) << window->metaObject()->className();
}

TEST_F(MainFormTest, EnterOnAFocusedCancelKeepsTheProgramRunning) {
  TMainForm form;
  int closed = 0;
  QObject::connect(&form, &TMainForm::Closed, [&] { ++closed; });
  form.show();
  ModalScript script;
  script.On<TCheckPasswordForm>([](TCheckPasswordForm* d) {
    QTest::keyClicks(Child<QLineEdit>(d, "edtPswd"), "admin");  // the right password
    QPushButton* cancel = Child<QPushButton>(d, "btnCancel");
    for (int i = 0; i < 3 && d->focusWidget() != cancel; ++i) QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(d->focusWidget(), cancel);
    QTest::keyClick(d->focusWidget(), Qt::Key_Return);
  });
  form.close();
  script.Finish();
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.TCPServer()->Active());
  EXPECT_EQ(closed, 0);
}

TEST_F(MainFormTest, OptionActionNeedsThePasswordAndAnInstalledDevice) {
  TMainForm form;
  CountingDoorlock device;
  DoorlockDevice = &device;
  ModalScript refused;
  AnswerPrompt(refused, false);
  Trigger(&form, "OptionAction", refused);
  EXPECT_EQ(device.options, 0);

  ModalScript allowed;
  AnswerPrompt(allowed, true);
  Trigger(&form, "OptionMenuItem", allowed);
  EXPECT_EQ(device.options, 1);

  DoorlockDevice = nullptr;  // asks, then does nothing
  ModalScript unset;
  AnswerPrompt(unset, true);
  Trigger(&form, "OptionAction", unset);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainFormTest, OptionActionReachesTheEncodersOptionDialog) {
  TMainForm form;
  TQuarvel doorlock;  // its port is never opened
  DoorlockDevice = &doorlock;
  bool shown = false;
  ModalScript script;
  AnswerPrompt(script, true);
  script.On<TOptionForm>([&](TOptionForm* d) {
    shown = true;
    EXPECT_EQ(d->parent(), nullptr);
    Child<QPushButton>(d, "CancelBtn")->click();
  });
  Trigger(&form, "OptionAction", script);
  EXPECT_TRUE(shown);
}

TEST_F(MainFormTest, ChangePasswordActionOpensTheChangeDialogOnlyAfterThePassword) {
  TMainForm form;
  MainForm = &form;
  ModalScript refused;
  AnswerPrompt(refused, false);
  Trigger(&form, "ChangePasswordAction", refused);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  bool opened = false;
  ModalScript allowed;
  AnswerPrompt(allowed, true);
  allowed.On<TChangePasswordForm>([&](TChangePasswordForm* d) {
    opened = true;
    EXPECT_EQ(d->parentWidget(), &form);  // owned by the main window
    Child<QPushButton>(d, "btnCancel")->click();
  });
  Trigger(&form, "ChangePasswordMenuItem", allowed);
  EXPECT_TRUE(opened);
  MainForm = nullptr;
}

TEST_F(MainFormTest, TestActionAsksNoPasswordAndNeedsTheModesDevice) {
  TMainForm form;
  TBaseDoorlock device;
  DoorlockDevice = &device;
  bool opened = false;
  ModalScript script;
  script.On<TDoorlockTestForm>([&](TDoorlockTestForm* d) {
    opened = true;
    EXPECT_EQ(d->parent(), nullptr);
    d->reject();
  });
  Trigger(&form, "T1", script);
  EXPECT_TRUE(opened);

  DoorlockDevice = nullptr;  // nothing at all
  Action(&form, "TestAction")->trigger();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainFormTest, PoliceTestActionShowsTheGuestXml) {
  InterfaceMode = 2;
  TMainForm form;
  OneGuestPolice police;
  PoliceDevice = &police;
  Action(&form, "TestAction")->trigger();  // no guest: nothing to show
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  police.guest = TGuest{};
  police.guest->Name = "张三";
  police.guest->GenderID = "1";
  std::vector<SeenBox> boxes;
  ModalScript script;
  script.Box(boxes);
  Trigger(&form, "TestAction", script);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, QStringLiteral("KavloHoxa公安接口"));
  EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(boxes[0].text.toStdString(), TPoliceMessageHandler::GuestXml(*police.guest));
}

TEST_F(MainFormTest, AboutBoxNamesTheModeWithoutAskingThePassword) {
  struct Case {
    int mode;
    QString caption, title;
  } cases[] = {{1, "关于 KavloHoxa门锁接口", "KavloHoxa门锁接口"},
               {2, "关于 KavloHoxa公安接口", "KavloHoxa公安接口"},
               {3, "关于 KavloHoxa会员卡接口", "KavloHoxa会员卡接口"},
               {4, "关于 KavloHoxa手牌接口", "KavloHoxa手牌接口"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    InterfaceMode = c.mode;
    TMainForm form;
    bool shown = false;
    ModalScript script;
    script.On<TAboutForm>([&](TAboutForm* d) {
      shown = true;
      EXPECT_EQ(d->windowTitle(), c.caption);
      EXPECT_EQ(Child<QLabel>(d, "lblAppTitle")->text(), c.title);
      EXPECT_EQ(Child<QLabel>(d, "lblVersion")->text(), QStringLiteral("版本 1.0.0.0"));
      EXPECT_FALSE(Child<QLabel>(d, "lblCopyright")->text().isEmpty());
      EXPECT_FALSE(Child<QLabel>(d, "lblCompany")->text().isEmpty());
      EXPECT_FALSE(Child<QLabel>(d, "Image1")->pixmap().isNull());
      EXPECT_FALSE(Child<QPlainTextEdit>(d, "mmo")->isEnabled());
      QPushButton* ok = Child<QPushButton>(d, "btnOK");
      EXPECT_EQ(ok->text(), QStringLiteral("确定(&O)"));
      ok->click();
    });
    Trigger(&form, c.mode == 1 ? "AboutAction" : "AboutMenuItem", script);
    EXPECT_TRUE(shown);
  }
}

TEST_F(MainFormTest, FrameworkEntryRunsTheWindowUntilTheOperatorClosesIt) {
  TBaseDoorlock device;
  int port = 0;
  ModalScript script;
  script.Then([](QWidget*) { return MainForm != nullptr && MainForm->isVisible(); },
              [&](QWidget*) {
                EXPECT_EQ(InterfaceMode.load(), 1);
                EXPECT_EQ(DoorlockDevice.load(), &device);
                EXPECT_EQ(MainForm->windowTitle(), QStringLiteral("KavloHoxa门锁接口"));
                port = MainForm->TCPServer()->LocalPort();
                EXPECT_TRUE(Connects(port));
                MainForm->close();
              });
  AnswerPrompt(script, false);
  script.Then([](QWidget* modal) { return modal == nullptr && MainForm != nullptr && MainForm->isVisible(); },
              [](QWidget*) { Child<QAction>(MainForm, "ExitAction")->trigger(); });
  AnswerPrompt(script, true);

  InterfaceMode = 0;
  RunDoorlockInterface(*TestApplication, &device);
  script.Finish();
  EXPECT_EQ(MainForm, nullptr);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(Connects(port));
}

TEST_F(MainFormTest, NotifierShowsErrorsFromAnyThreadOnTheWindowsThread) {
  TOperatorNotifier* notifier = OperatorNotifier.load();
  ASSERT_NE(notifier, nullptr);
  std::vector<SeenBox> boxes;
  bool onUiThread = false;
  ModalScript script;
  script.On<QMessageBox>([&](QMessageBox* box) {
    onUiThread = box->thread() == QThread::currentThread() && QThread::currentThread() == qApp->thread();
    boxes.push_back({box->windowTitle(), box->text(), box->icon(), {}});
    box->button(QMessageBox::Ok)->click();
  });
  std::thread worker([notifier] { notifier->ShowError("PMS客户端未启动或者连接不正确 Connection refused"); });
  worker.join();
  script.Finish();
  ASSERT_EQ(boxes.size(), 1u);
  script.Box(boxes);
  ShowErrorMessage("from the window's own thread");  // shown at once, before this returns
  script.Finish();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(onUiThread);
  EXPECT_EQ(boxes[0].text, QStringLiteral("PMS客户端未启动或者连接不正确 Connection refused"));
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes[1].text, QStringLiteral("from the window's own thread"));
}

TEST_F(MainFormTest, ConversionsOfTheCLibraryStayFixed) {
  // QApplication adopts the user's locale; numbers and dates must not follow it.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
}

}  // namespace
