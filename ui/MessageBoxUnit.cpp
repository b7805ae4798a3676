#include "MessageBoxUnit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

namespace {
QString& Title() {
  static QString title = QStringLiteral("quarvel");  // until the main window names the interface
  return title;
}
}  // namespace

QString ApplicationTitle() { return Title(); }
void SetApplicationTitle(const QString& title) { Title() = title; }

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, QMessageBox::Icon icon) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("MessageBox", "确定"));
  box.exec();
}

void ShowStandardError(const std::string& text, QWidget* parent) {
  if (parent == nullptr) parent = QApplication::activeModalWidget();
  if (parent == nullptr) parent = QApplication::activeWindow();
  ShowMessageBox(parent, QString::fromStdString(text), ApplicationTitle(), QMessageBox::Critical);
}
