// What the window tests share: option files in a temporary folder, a log, and
// a script that answers modal dialogs as they open.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "ActivityFeedUnit.h"
#include "GlobalUnit.h"
#include "OperatorStatusUnit.h"
#include "QtApplicationUnit.h"
#include "LogCapture.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

// The run's application object, made by main().
extern TQtApplication* TestApplication;

// A message box as the operator saw it.
struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString buttonText;
};

// Answers modal widgets in order as they become the active modal widget: each
// step waits until its `match` holds for the current one (null when there is
// none), then runs `act`. A step may open further modal widgets; the next
// steps answer them. A script whose step is not reached in time fails the
// test and closes whatever modal widget blocks it.
class ModalScript {
 public:
  using Match = std::function<bool(QWidget*)>;
  using Act = std::function<void(QWidget*)>;

  ModalScript() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start(5);
    clock_.start();
  }
  ~ModalScript() { timer_.stop(); }

  ModalScript& Then(Match match, Act act) {
    steps_.push_back({std::move(match), std::move(act)});
    return *this;
  }
  // The next modal widget of class T (a dialog of ours, or QMessageBox).
  template <class T>
  ModalScript& On(std::function<void(T*)> act) {
    return Then([](QWidget* w) { return qobject_cast<T*>(w) != nullptr; },
                [act](QWidget* w) { act(qobject_cast<T*>(w)); });
  }
  // The next message box: noted in `seen`, then closed with its OK button.
  ModalScript& Box(std::vector<SeenBox>& seen) {
    return On<QMessageBox>([&seen](QMessageBox* box) {
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      seen.push_back({box->windowTitle(), box->text(), box->icon(), ok ? ok->text() : QString()});
      if (ok) ok->click();
      else box->reject();
    });
  }

  bool Done() const { return steps_.empty() && running_ == 0; }
  // Runs the event loop until every step ran (or failed).
  void Finish() {
    while (!Done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

 private:
  struct Step {
    Match match;
    Act act;
  };

  void Tick() {
    if (steps_.empty() || starting_) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (steps_.front().match(modal)) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      clock_.restart();
      ++running_;
      starting_ = true;
      // Not from this timer's own slot: Qt holds a timer back while its slot
      // runs, and the act may block in a nested modal loop that later steps answer.
      QPointer<QWidget> target(modal);
      QTimer::singleShot(0, [this, step = std::move(step), target] {
        starting_ = false;
        step.act(target.data());
        --running_;
      });
      return;
    }
    if (clock_.elapsed() > kStepLimitMs) {
      ADD_FAILURE() << "a scripted modal step was not reached; " << steps_.size() << " step(s) left"
                    << (modal ? std::string(" with ") + modal->metaObject()->className() + " open" : std::string());
      steps_.clear();
      if (modal) modal->close();
      // Anything still modal is closed too, so the test ends instead of hanging.
      QTimer::singleShot(0, [] {
        while (QWidget* w = QApplication::activeModalWidget()) w->close();
      });
    }
  }

  static constexpr qint64 kStepLimitMs = 10000;
  QTimer timer_;
  QElapsedTimer clock_;
  std::deque<Step> steps_;
  int running_ = 0;
  bool starting_ = false;
};

// The status list's lines without their "hh:mm:ss " stamps, after the waiting lines went in.
inline QStringList MemoLines(QWidget* form) {
  if (TActivityFeed* feed = TActivityFeed::Installed()) feed->Flush();
  QStringList lines;
  for (const QString& line : form->findChild<QPlainTextEdit*>(QStringLiteral("InfoMemo"))->toPlainText().split('\n')) {
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
    EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    lines << QString(line).remove(stamp);
  }
  return lines;
}

template <class T>
T* Child(QObject* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Types into a dialog's edit box and presses a button.
inline void TypeAndPress(QWidget* dialog, const char* edit, const QString& text, const char* button) {
  Child<QLineEdit>(dialog, edit)->setText(text);
  Child<QPushButton>(dialog, button)->click();
}

// The globals of a started program: option objects on Option.ini in a fresh
// folder, the day log, door lock mode, no device, no record store, listeners
// on any free port.
class UiTest : public ::testing::Test {
 protected:
  UiTest() : log_(dir_) {
    Option = new TOption(dir_.File("Option.ini"));
    Option->Load();
    SysOption = new TSysOption(dir_.File("Option.ini"));
    SysOption->Load();
    SysOption->DoorlockPortNo = SysOption->PolicePortNo = SysOption->MemberPortNo = SysOption->HandPortNo = 0;
    InterfaceMode = 1;
    DoorlockDevice = nullptr;
    PoliceDevice = nullptr;
    MainForm = nullptr;
    DoorlockRecordManager = nullptr;
    // Lines and status of earlier tests are not this window's.
    if (TActivityFeed* feed = TActivityFeed::Installed()) feed->Clear();
    ResetOperatorStatus();
  }
  ~UiTest() override {
    delete Option;
    delete SysOption;
    Option = nullptr;
    SysOption = nullptr;
    DoorlockDevice = nullptr;
    PoliceDevice = nullptr;
    InterfaceMode = 0;
  }

  std::string OptionFile() const { return dir_.File("Option.ini"); }
  // Option.ini saves fail: its folder does not exist.
  void MakeOptionFileUnwritable() {
    Option->FileName = SysOption->FileName = dir_.File("missing/Option.ini");
  }

  TempDir dir_;
  LogCapture log_;
};
