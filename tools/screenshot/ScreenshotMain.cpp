// quarvel-screenshot HOME OUTDIR [ENCODER-COMMANDS]: runs the operator window
// on the program folder HOME as the program does (in the desktop's language),
// sends a few PMS requests so that the window shows activity, opens each
// dialog the way an operator would, saves a PNG of the window and of every
// dialog into OUTDIR, and closes the window with the administrator password.
// ENCODER-COMMANDS is encoder-sim's command input: the card is taken off the
// encoder there to show a failed issue. scripts/screenshot runs it under a
// virtual display on the simulated encoder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "AboutFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "FrameworkUnit.h"
#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "OptionFormUnit.h"
#include "PasswordUnit.h"
#include "QtApplicationUnit.h"
#include "QuarvelUnit.h"
#include "StartupUnit.h"
#include "TcpServerUnit.h"

namespace {

constexpr int kPollMs = 20;
constexpr int kStepLimitMs = 20000;

// Steps in order; each waits until its condition holds for the active modal
// widget (null when none), then acts. Acts run outside the polling timer's
// slot, so one that opens a modal dialog lets the next steps answer it.
class Operator {
 public:
  using Match = std::function<bool(QWidget*)>;
  using Act = std::function<void(QWidget*)>;

  explicit Operator(QString outDir) : outDir_(std::move(outDir)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start(kPollMs);
  }
  void Then(Match match, Act act) { steps_.push_back({std::move(match), std::move(act)}); }
  template <class T>
  void On(std::function<void(T*)> act) {
    Then([](QWidget* w) { return qobject_cast<T*>(w) != nullptr; }, [act](QWidget* w) { act(qobject_cast<T*>(w)); });
  }
  void WhenIdle(std::function<void()> act) {
    Then([](QWidget* w) { return w == nullptr && MainForm != nullptr && MainForm->isVisible(); },
         [act](QWidget*) { act(); });
  }
  void Save(QWidget* widget, const char* name) {
    QCoreApplication::processEvents();
    const QString path = QDir(outDir_).filePath(QString::fromLatin1(name));
    if (!widget->grab().save(path)) Fail(std::string("cannot write ") + path.toStdString());
    std::printf("%s\n", path.toStdString().c_str());
  }
  bool Done() const { return steps_.empty(); }

 private:
  struct Step {
    Match match;
    Act act;
  };
  static void Fail(const std::string& why) {
    std::fprintf(stderr, "quarvel-screenshot: %s\n", why.c_str());
    std::_Exit(1);
  }
  void Tick() {
    if (steps_.empty() || starting_) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (!steps_.front().match(modal)) {
      if ((waited_ += kPollMs) > kStepLimitMs) Fail("a dialog did not appear; " + std::to_string(steps_.size()) + " step(s) left");
      return;
    }
    waited_ = 0;
    starting_ = true;
    QPointer<QWidget> target(modal);
    QTimer::singleShot(0, [this, step = std::move(steps_.front()), target] {
      starting_ = false;
      step.act(target.data());
    });
    steps_.pop_front();
  }

  QString outDir_;
  QTimer timer_;
  std::deque<Step> steps_;
  bool starting_ = false;
  int waited_ = 0;
};

template <class T>
T* Child(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) {
    std::fprintf(stderr, "quarvel-screenshot: no control %s\n", name);
    std::_Exit(1);
  }
  return child;
}

void Trigger(const char* action) { Child<QAction>(MainForm, action)->trigger(); }

// One request on its own loopback connection, as the PMS sends it, from the
// loopback address `from` (another workstation); the answer is read and dropped.
void SendRequest(int port, const std::string& request, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string bytes = request + std::string(1, '\0');
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      char answer[512];
      while (recv(fd, answer, sizeof answer, 0) > 0) {
      }
    }
  }
  close(fd);
}

std::string IssueRequest(const std::string& room) {
  return "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>R2026121601</RegisterId><Building>00</Building>"
         "<Floor>01</Floor><Room>" + room + "</Room><Guest>Zhang San</Guest><InDate>2026-12-16</InDate>"
         "<InTime>14:00:00</InTime><OutDate>2026-12-18</OutDate><OutTime>12:00:00</OutTime><Copy>0</Copy>"
         "</DoorRequest>";
}

// What a morning at the front desk looks like: two cards issued, one read,
// one issue with no card on the encoder.
void MorningActivity(int port, const std::string& encoderCommands, std::atomic<bool>& done) {
  SendRequest(port, IssueRequest("0132"));
  SendRequest(port, IssueRequest("0208"));
  SendRequest(port, "<DoorRequest type=\"ReadCard\"/>");
  // The other desks' workstations (see scripts/screenshot's Option.ini), each on its own encoder.
  if (EncoderCount() > 1) SendRequest(port, IssueRequest("0411"), "127.0.0.2");
  if (EncoderCount() > 2) SendRequest(port, "<DoorRequest type=\"ReadCard\"/>", "127.0.0.3");
  if (!encoderCommands.empty()) {
    std::ofstream(encoderCommands) << "remove" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendRequest(port, IssueRequest("0315"));
    std::ofstream(encoderCommands) << "blank" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
}

void Script(Operator& op, const std::string& encoderCommands) {
  static std::atomic<bool> activityDone{false};
  static std::thread activity;
  const QString password = QString::fromUtf8(DefaultAdminPassword());
  auto enterPassword = [&op, password] {
    op.On<TCheckPasswordForm>([password](TCheckPasswordForm* d) {
      Child<QLineEdit>(d, "edtPswd")->setText(password);
      Child<QPushButton>(d, "btnOK")->click();
    });
  };

  op.WhenIdle([encoderCommands] {
    MainForm->resize(900, 480);
    activity = std::thread(MorningActivity, MainForm->TCPServer()->LocalPort(), encoderCommands,
                           std::ref(activityDone));
  });
  op.Then([](QWidget* w) { return w == nullptr && activityDone.load(); },
          [&op](QWidget*) {
            activity.join();
            // The last lines and the status bar arrive queued.
            QTimer::singleShot(300, [&op] {
              op.Save(MainForm, "main-window.png");
              Trigger("OptionAction");
            });
          });
  op.On<TCheckPasswordForm>([&op](TCheckPasswordForm* d) {
    Child<QLineEdit>(d, "edtPswd")->setText(QStringLiteral("guess"));
    op.Save(d, "password-prompt.png");
    Child<QPushButton>(d, "btnOK")->click();
  });
  op.On<QMessageBox>([&op](QMessageBox* box) {
    op.Save(box, "wrong-password.png");
    box->accept();
  });
  enterPassword();
  op.On<TOptionForm>([&op](TOptionForm* d) {
    // With several encoders: the last one's port, as the operator would pick it.
    if (auto* encoders = d->findChild<QComboBox*>(QStringLiteral("EncoderCmb")))
      encoders->setCurrentIndex(encoders->count() - 1);
    op.Save(d, "option-dialog.png");
    Child<QPushButton>(d, "CancelBtn")->click();
  });

  op.WhenIdle([] { Trigger("ChangePasswordAction"); });
  enterPassword();
  op.On<TChangePasswordForm>([&op](TChangePasswordForm* d) {
    Child<QLineEdit>(d, "edtPswd")->setText(QStringLiteral("new-pw"));
    Child<QLineEdit>(d, "edtConfirmPswd")->setText(QStringLiteral("new-pw"));
    op.Save(d, "change-password.png");
    Child<QPushButton>(d, "btnCancel")->click();
  });

  op.WhenIdle([] { Trigger("TestAction"); });
  op.On<TDoorlockTestForm>([&op](TDoorlockTestForm* d) {
    // A card written on the simulated encoder and read back.
    Child<QPushButton>(d, "WriteCardBtn")->click();
    Child<QPushButton>(d, "ReadCardBtn")->click();
    op.Save(d, "test-dialog.png");
    d->reject();
  });

  op.WhenIdle([] { Trigger("AboutAction"); });
  op.On<TAboutForm>([&op](TAboutForm* d) {
    op.Save(d, "about-box.png");
    Child<QPushButton>(d, "btnOK")->click();
  });

  op.WhenIdle([&op] {
    op.Save(MainForm, "main-window-after.png");
    Trigger("ExitAction");
  });
  enterPassword();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: quarvel-screenshot HOME OUTDIR [ENCODER-COMMANDS]\n", stderr);
    return 2;
  }
  const std::string encoderCommands = argc == 4 ? argv[3] : "";
  const std::string home = argv[1];
  const QString outDir = QString::fromLocal8Bit(argv[2]);
  TQtApplication application(argc, argv);
  QDir().mkpath(outDir);

  InitializeModules(ResolveProgramFolder(home));
  Operator op(outDir);
  Script(op, encoderCommands);
  {
    TQuarvel doorlock;
    TExtraEncoders encoders;
    doorlock.OpenPort();
    encoders.OpenPorts();
    RunDoorlockInterface(application, &doorlock);
    doorlock.ClosePort();
    encoders.ClosePorts();
    DoorlockDevice = nullptr;
  }
  FinalizeModules();
  return op.Done() ? 0 : 1;
}
