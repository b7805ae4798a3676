// Message boxes of the operator window: the standard error box that shows an
// error nobody handled, and the "提示" boxes of the dialogs.
#pragma once

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <exception>
#include <string>

class QWidget;

// The application's title: plain boxes and the error box carry it. The main
// window sets it from the interface mode.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// A modal box with one OK button ("确定"); answers when it is closed.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, QMessageBox::Icon icon);
// The "提示" box of the dialogs.
inline void ShowHint(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
  ShowMessageBox(parent, text, QCoreApplication::translate("MessageBox", "提示"), icon);
}

// The platform's standard error box: error icon, the application's title and
// the error's text, over the active window. User-interface thread only.
void ShowStandardError(const std::string& text, QWidget* parent = nullptr);

// Runs an event handler the way the platform does: an error it raises is shown
// in the standard error box and the handler ends there (Qt must never see it).
template <class Handler>
void Guarded(QWidget* parent, Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowStandardError(e.what(), parent);
  } catch (...) {
    ShowStandardError("Unknown error", parent);
  }
}
