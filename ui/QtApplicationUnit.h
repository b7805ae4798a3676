// The operator window's application object. This header includes no Qt, so
// the start routine can name it without becoming a Qt unit.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "ApplicationUnit.h"

class QLocale;

// The interface's language for a locale: Chinese (the texts as written) when
// the locale names Chinese or no language at all (C, C.UTF-8, POSIX),
// English for any other. Affects windows and dialogs made afterwards; what
// the PMS receives, the log and Option.ini never change. True for English.
bool SelectInterfaceLanguage(const QLocale& locale);

class TQtApplication : public TApplication {
 public:
  // Starts the platform (needs a display, or QT_QPA_PLATFORM=offscreen) and
  // installs the notifier that shows the core's errors and the option dialog.
  // `argc` must outlive this object. `stopSignals`, when given, must be
  // blocked in every thread: each of them then ends RunMainForm as closing the
  // window does, without the password.
  TQtApplication(int& argc, char** argv, const sigset_t* stopSignals = nullptr);
  // Uninstalls the notifier, then ends the platform.
  ~TQtApplication() override;
  TQtApplication(const TQtApplication&) = delete;
  TQtApplication& operator=(const TQtApplication&) = delete;

  // False when no platform could show a window (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM).
  static bool DisplayAvailable();

  // The window shows the service that runs on this control socket instead of
  // running one: no listener, no password to close (the service runs on).
  void AttachTo(const std::string& socketPath);

  // Creates TMainForm (title, listener) as MainForm, shows it until the close
  // query lets it close or a stop signal comes, then destroys it (the
  // listener stops), also when an error ends the showing.
  void RunMainForm() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
