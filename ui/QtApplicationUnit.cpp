#include "QtApplicationUnit.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QLocale>
#include <QSocketNotifier>
#include <QThread>
#include <QTranslator>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ActivityFeedUnit.h"
#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxUnit.h"
#include "OptionFormUnit.h"
#include "ServiceLinkUnit.h"

namespace {

class TQtOperatorNotifier final : public TOperatorNotifier {
 public:
  explicit TQtOperatorNotifier(TActivityFeed& feed) : feed_(feed) {}

  void ShowError(const std::string& text) override {
    QCoreApplication* application = QCoreApplication::instance();
    if (QThread::currentThread() == application->thread()) {
      ShowStandardError(text);
      return;
    }
    // Queued, not waited for: the UI thread may itself be waiting for this
    // worker (the listener's stop joins its connections).
    QMetaObject::invokeMethod(application, [text] { ShowStandardError(text); }, Qt::QueuedConnection);
  }

  void ShowDoorlockOptions() override {
    TOptionForm form(nullptr);
    form.exec();
  }

  void ShowActivity(const std::string& text) override { feed_.Add(text); }
  void StatusChanged() override { feed_.StatusChanged(); }

 private:
  TActivityFeed& feed_;
};

}  // namespace

bool SelectInterfaceLanguage(const QLocale& locale) {
  static QTranslator english;
  QCoreApplication::removeTranslator(&english);
  const QLocale::Language language = locale.language();
  // The service's notices follow the window's language.
  SetOperatorSpeaksEnglish(false);
  if (language == QLocale::Chinese || language == QLocale::C || language == QLocale::AnyLanguage) return false;
  // Compiled from ui/i18n/quarvel_en.ts into the program.
  if (!english.load(QStringLiteral(":/i18n/quarvel_en.qm"))) return false;
  QCoreApplication::installTranslator(&english);
  SetOperatorSpeaksEnglish(true);
  return true;
}

// The stop signals as a descriptor the event loop watches: blocked in every
// thread, they wait there until read.
class TStopSignalWatch {
 public:
  explicit TStopSignalWatch(const sigset_t& stopSignals) : fd_(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC)) {}
  ~TStopSignalWatch() {
    if (fd_ >= 0) close(fd_);
  }
  TStopSignalWatch(const TStopSignalWatch&) = delete;
  TStopSignalWatch& operator=(const TStopSignalWatch&) = delete;

  // Runs `stop` on the UI thread once a signal came (also one that came before this call).
  template <class Stop>
  void OnSignal(QObject* context, Stop stop) {
    if (fd_ < 0) return;
    notifier_.emplace(fd_, QSocketNotifier::Read);
    QObject::connect(&*notifier_, &QSocketNotifier::activated, context, [this, stop] {
      signalfd_siginfo info;
      bool came = false;
      while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) came = true;
      if (came) stop();
    });
  }

 private:
  int fd_;
  std::optional<QSocketNotifier> notifier_;
};

// Qt ends the process (abort, status 134, and its own text) when its platform
// cannot start, as with a DISPLAY that names no reachable display. While the
// platform starts, its messages are held; a fatal one becomes the program's
// own refusal, as for no display at all. The held ones follow a good start.
class TPlatformStartGuard {
 public:
  TPlatformStartGuard() { previous_ = qInstallMessageHandler(&Handle); }
  void Done() {
    qInstallMessageHandler(previous_);
    for (const std::string& text : held_) std::fprintf(stderr, "%s\n", text.c_str());
    held_.clear();
  }

 private:
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
      const std::string category = context.category != nullptr ? context.category : "default";
      held_.push_back((category == "default" ? "" : category + ": ") + message.toStdString());
      return;
    }
    std::string where;
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') where += std::string(where.empty() ? "" : ", ") + name + "=" + value;
    }
    std::fprintf(stderr, "quarvel: no display for the operator window (%s cannot be opened); use --headless\n",
                 where.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  static inline QtMessageHandler previous_ = nullptr;
  static inline std::vector<std::string> held_;
};

struct TQtApplication::Impl {
  Impl(int& argc, char** argv) : application(argc, argv) { guard.Done(); }
  TPlatformStartGuard guard;  // before the platform starts
  QApplication application;
  std::optional<sigset_t> stopSignals;
  TActivityFeed feed;
  TQtOperatorNotifier notifier{feed};
  std::unique_ptr<TServiceLink> link;  // before the feed it fills goes
};

TQtApplication::TQtApplication(int& argc, char** argv, const sigset_t* stopSignals)
    : impl_(std::make_unique<Impl>(argc, argv)) {
  if (stopSignals != nullptr) impl_->stopSignals = *stopSignals;
  // QApplication adopts the user's locale for the C library as well; the
  // program's number and date-time texts must read the same everywhere.
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  SelectInterfaceLanguage(QLocale::system());
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/quarvel.png")));
  // Only the close query ends the main window; a closing error box must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  OperatorNotifier = &impl_->notifier;
}

TQtApplication::~TQtApplication() {
  TOperatorNotifier* expected = &impl_->notifier;
  OperatorNotifier.compare_exchange_strong(expected, nullptr);
}

void TQtApplication::AttachTo(const std::string& socketPath) {
  impl_->link = std::make_unique<TServiceLink>(socketPath, impl_->feed);
}

bool TQtApplication::DisplayAvailable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void TQtApplication::RunMainForm() {
  auto form = std::make_unique<TMainForm>();
  MainForm = form.get();
  std::optional<TStopSignalWatch> stopWatch;
  if (impl_->stopSignals) {
    stopWatch.emplace(*impl_->stopSignals);
    // The system asks, not the operator: no password, the same stop as a close.
    stopWatch->OnSignal(form.get(), [window = form.get()] { window->CloseWithoutQuery(); });
  }
  try {
    QEventLoop loop;
    QObject::connect(form.get(), &TMainForm::Closed, &loop, &QEventLoop::quit);
    form->show();
    loop.exec();
  } catch (...) {
    form.reset();
    MainForm = nullptr;
    throw;
  }
  form.reset();
  MainForm = nullptr;
}
