// The about box: the interface's name, its version and its maker.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TAboutForm;
}

class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutForm(QWidget* owner = nullptr);
  ~TAboutForm() override;

 private:
  void FormCreate();

  std::unique_ptr<Ui::TAboutForm> ui;
};
