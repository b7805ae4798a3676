// The option dialog of the encoder-backed door lock: the encoder's serial
// port and the automatic-reading check box, saved at once.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QKeyEvent;
namespace Ui {
class TOptionForm;
}

// Serial ports present under `devFolder`, offered after COM1..COM7: ttyS*,
// ttyUSB*, ttyACM* in numeric order, then serial/by-id/* by name.
std::vector<std::string> ListSerialPorts(const std::string& devFolder = "/dev");

class TOptionForm : public QDialog {
  Q_OBJECT

 public:
  // `devFolder` is where the present serial ports are looked for.
  explicit TOptionForm(QWidget* owner = nullptr, const std::string& devFolder = "/dev");
  ~TOptionForm() override;

 protected:
  // Neither button is a default or cancel button: Escape does nothing, and
  // Enter presses only a button that has the focus.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FormCreate();
  void OKBtnClick();
  // Shows the chosen encoder's port (encoder 1's with the check box).
  void ShowEncoder(int encoder);
  int Encoder() const;

  std::unique_ptr<Ui::TOptionForm> ui;
  QComboBox* EncoderCmb = nullptr;  // only with several encoders
};
