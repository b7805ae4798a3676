#include "CheckPasswordFormUnit.h"
#include "ChangePasswordFormUnit.h"

#include <QTest>

#include "IniFile.h"
#include "PasswordUnit.h"
#include "UiSupport.h"

namespace {

const QString kWrongPassword = QStringLiteral("密码错误 ！");
const QString kMismatch = QStringLiteral("您两次输入的密码不一致，请重新输入！");
const QString kChanged = QStringLiteral("管理员密码更改成功！");

class PasswordDialogTest : public UiTest {
 protected:
  // The prompt answered with `typed` and OK; a refusal is noted in `boxes` and then cancelled.
  bool Prompt(const QString& typed, std::vector<SeenBox>& boxes, bool refusalExpected) {
    ModalScript script;
    script.On<TCheckPasswordForm>([typed](TCheckPasswordForm* d) { TypeAndPress(d, "edtPswd", typed, "btnOK"); });
    if (refusalExpected) {
      script.Box(boxes);
      script.On<TCheckPasswordForm>([typed](TCheckPasswordForm* d) {
        // The typed text stays, and the focus is back in the box.
        EXPECT_EQ(Child<QLineEdit>(d, "edtPswd")->text(), typed);
        EXPECT_EQ(d->focusWidget(), Child<QLineEdit>(d, "edtPswd"));
        Child<QPushButton>(d, "btnCancel")->click();
      });
    }
    const bool answer = CheckAdminPassword();
    script.Finish();
    return answer;
  }
};

TEST_F(PasswordDialogTest, PromptAcceptsExactlyTheTrimmedPassword) {
  const std::string hashed = HashPassword("Secret 1");
  struct Case {
    const char* name;
    std::string stored;
    QString typed;
    bool right;
  } cases[] = {
      {"hashed, as stored", hashed, "Secret 1", true},
      {"hashed, blanks and a tab around", hashed, "  Secret 1\t ", true},
      {"hashed, letter case differs", hashed, "secret 1", false},
      {"hashed, inner blank missing", hashed, "Secret1", false},
      {"hashed, empty entry", hashed, "   ", false},
      {"plain text from an older file", "Secret 1", "Secret 1", true},
      {"plain text, letter case differs", "Secret 1", "SECRET 1", false},
      {"plain text with its own leading blank can never match", " Secret", " Secret", false},
      {"empty password, blanks only", "", "  ", true},
      {"empty password, something typed", "", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysOption->Password = c.stored;
    std::vector<SeenBox> boxes;
    EXPECT_EQ(Prompt(c.typed, boxes, !c.right), c.right);
    if (c.right) continue;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kWrongPassword);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes[0].buttonText, QStringLiteral("确定"));
  }
}

TEST_F(PasswordDialogTest, PromptTakesTheBuildsDefaultWhileTheFileHasNone) {
  std::vector<SeenBox> boxes;
  EXPECT_TRUE(Prompt(QString::fromUtf8(DefaultAdminPassword()), boxes, false));
}

TEST_F(PasswordDialogTest, PromptKeysAndLooks) {
  SysOption->Password = "pw";
  ModalScript script;
  script.On<TCheckPasswordForm>([](TCheckPasswordForm* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("请输入管理员密码"));
    EXPECT_EQ(Child<QLabel>(d, "Label1")->text(), QStringLiteral("密码："));
    EXPECT_FALSE(Child<QLabel>(d, "Image1")->pixmap().isNull());
    QLineEdit* edit = Child<QLineEdit>(d, "edtPswd");
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->focusWidget(), edit);
    EXPECT_EQ(Child<QPushButton>(d, "btnOK")->text(), QStringLiteral("确定"));
    EXPECT_EQ(Child<QPushButton>(d, "btnCancel")->text(), QStringLiteral("取消"));
    QTest::keyClicks(edit, "pw");
    QTest::keyClick(edit, Qt::Key_Return);  // the default button
  });
  EXPECT_TRUE(CheckAdminPassword());
  script.Finish();

  script.On<TCheckPasswordForm>([](TCheckPasswordForm* d) {
    QTest::keyClicks(Child<QLineEdit>(d, "edtPswd"), "pw");
    QTest::keyClick(Child<QLineEdit>(d, "edtPswd"), Qt::Key_Escape);  // Cancel, even with the right password typed
  });
  EXPECT_FALSE(CheckAdminPassword());
  script.Finish();
}

// Enter presses the button that has the focus; the operator reaches it with Tab
// from the first edit box, as the dialogs' tab order goes.
void TabTo(QDialog* d, const char* button) {
  QPushButton* target = Child<QPushButton>(d, button);
  for (int i = 0; i < 5 && d->focusWidget() != target; ++i) QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(d->focusWidget(), target);
}

// The keys that end a line: Return, keypad Enter, and Linefeed, which typing
// tools and remote keyboards send for a typed line end (X keysym 0xff0a, the
// character's code as Qt's key).
enum class LineEnd { Return, KeypadEnter, Linefeed };

void PressLineEnd(QWidget* w, LineEnd end) {
  switch (end) {
    case LineEnd::Return: QTest::keyClick(w, Qt::Key_Return); break;
    case LineEnd::KeypadEnter: QTest::keyClick(w, Qt::Key_Enter, Qt::KeypadModifier); break;
    case LineEnd::Linefeed: {
      QKeyEvent press(QEvent::KeyPress, '\n', Qt::NoModifier, 0, 0xff0a, 0, QStringLiteral("\n"));
      QApplication::sendEvent(w, &press);
      QKeyEvent release(QEvent::KeyRelease, '\n', Qt::NoModifier, 0, 0xff0a, 0, QStringLiteral("\n"));
      QApplication::sendEvent(w, &release);
      break;
    }
  }
}

TEST_F(PasswordDialogTest, EnterPressesTheFocusedButton) {
  SysOption->Password = "pw";
  struct Case {
    const char* focus;
    LineEnd key;
    bool accepted;
  } cases[] = {{"btnCancel", LineEnd::Return, false},   {"btnCancel", LineEnd::KeypadEnter, false},
               {"btnCancel", LineEnd::Linefeed, false}, {"btnOK", LineEnd::Return, true},
               {"btnOK", LineEnd::KeypadEnter, true},   {"btnOK", LineEnd::Linefeed, true},
               {"edtPswd", LineEnd::Linefeed, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " key " + std::to_string(static_cast<int>(c.key)));
    ModalScript script;
    script.On<TCheckPasswordForm>([c](TCheckPasswordForm* d) {
      QTest::keyClicks(Child<QLineEdit>(d, "edtPswd"), "pw");  // the right password, so only the key decides
      if (std::string(c.focus) != "edtPswd") TabTo(d, c.focus);
      PressLineEnd(d->focusWidget(), c.key);
      if (d->isVisible()) {
        ADD_FAILURE() << "the key pressed no button";
        d->reject();
      }
    });
    EXPECT_EQ(CheckAdminPassword(), c.accepted);
    script.Finish();
  }
}

class ChangePasswordTest : public PasswordDialogTest {
 protected:
  // Opens the change dialog, types both entries and presses OK; `then` runs on the dialog afterwards if it is still open.
  void Change(const QString& password, const QString& confirm, std::vector<SeenBox>& boxes, int boxCount,
              std::function<void(TChangePasswordForm*)> then = nullptr) {
    ModalScript script;
    script.On<TChangePasswordForm>([&](TChangePasswordForm* d) {
      Child<QLineEdit>(d, "edtPswd")->setText(password);
      TypeAndPress(d, "edtConfirmPswd", confirm, "btnOK");
    });
    for (int i = 0; i < boxCount; ++i) script.Box(boxes);
    if (then) script.On<TChangePasswordForm>(then);
    ChangeAdminPassword();
    script.Finish();
  }
  std::string StoredInFile() const {
    return IniFile(OptionFile()).ReadString("SysOption", "Password", "<none>");
  }
};

TEST_F(ChangePasswordTest, DifferentEntriesChangeNothing) {
  SysOption->Password = "old";
  for (const auto& entries : {std::pair<QString, QString>{"new", "New"}, {"new", "new2"}, {"", "x"}}) {
    const QString a = entries.first, b = entries.second;  // lambdas cannot capture bindings in clang 14
    SCOPED_TRACE(a.toStdString() + "/" + b.toStdString());
    std::vector<SeenBox> boxes;
    Change(a, b, boxes, 1, [a, b](TChangePasswordForm* d) {
      EXPECT_EQ(Child<QLineEdit>(d, "edtPswd")->text(), a);
      EXPECT_EQ(Child<QLineEdit>(d, "edtConfirmPswd")->text(), b);
      Child<QPushButton>(d, "btnCancel")->click();
    });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kMismatch);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("提示"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(SysOption->Password, "old");
    EXPECT_EQ(StoredInFile(), "<none>");
  }
}

TEST_F(ChangePasswordTest, EqualEntriesAreHashedSavedAndTakeEffect) {
  std::vector<SeenBox> boxes;
  Change("  Neu 2 ", "Neu 2\t", boxes, 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kChanged);
  EXPECT_EQ(boxes[0].caption, QStringLiteral("提示"));
  EXPECT_EQ(boxes[0].icon, QMessageBox::Information);

  EXPECT_TRUE(IsHashedPassword(SysOption->Password));
  EXPECT_TRUE(VerifyPassword(SysOption->Password, "Neu 2"));
  TSysOption reread(OptionFile());
  reread.Load();
  EXPECT_EQ(reread.Password, SysOption->Password);
  EXPECT_TRUE(VerifyPassword(StoredInFile(), "Neu 2"));

  // The next prompt of the same run wants the new password.
  std::vector<SeenBox> refused;
  EXPECT_FALSE(Prompt(QString::fromUtf8(DefaultAdminPassword()), refused, true));
  EXPECT_TRUE(Prompt("Neu 2", refused, false));
}

TEST_F(ChangePasswordTest, TwoEmptyEntriesMakeTheEmptyPassword) {
  std::vector<SeenBox> boxes;
  Change("", " ", boxes, 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kChanged);
  EXPECT_TRUE(Prompt("   ", boxes, false));
}

TEST_F(ChangePasswordTest, SaveFailureShowsTheErrorAndKeepsTheDialog) {
  MakeOptionFileUnwritable();
  std::vector<SeenBox> boxes;
  Change("fresh", "fresh", boxes, 1, [](TChangePasswordForm* d) { Child<QPushButton>(d, "btnCancel")->click(); });
  ASSERT_EQ(boxes.size(), 1u);  // the error only: no success message
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes[0].text.toStdString(), "Unable to write to " + SysOption->FileName);
  // The new password holds for the rest of the run all the same.
  EXPECT_TRUE(VerifyPassword(SysOption->Password, "fresh"));
}

TEST_F(ChangePasswordTest, DialogKeysAndLooks) {
  ModalScript script;
  script.On<TChangePasswordForm>([](TChangePasswordForm* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("更改管理员密码"));
    EXPECT_EQ(Child<QLabel>(d, "Label1")->text(), QStringLiteral("新密码："));
    EXPECT_EQ(Child<QLabel>(d, "Label2")->text(), QStringLiteral("新密码确认："));
    EXPECT_EQ(Child<QLineEdit>(d, "edtConfirmPswd")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->focusWidget(), Child<QLineEdit>(d, "edtPswd"));
    QTest::keyClick(Child<QLineEdit>(d, "edtPswd"), Qt::Key_Escape);
  });
  ChangeAdminPassword();
  script.Finish();
  EXPECT_EQ(StoredInFile(), "<none>");
}

TEST_F(ChangePasswordTest, EnterPressesTheFocusedButton) {
  SysOption->Password = "old";
  struct Case {
    const char* button;
    bool saved;
  } cases[] = {{"btnCancel", false}, {"btnOK", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    std::vector<SeenBox> boxes;
    ModalScript script;
    script.On<TChangePasswordForm>([c](TChangePasswordForm* d) {
      QTest::keyClicks(Child<QLineEdit>(d, "edtPswd"), "new");
      QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
      QTest::keyClicks(d->focusWidget(), "new");
      TabTo(d, c.button);
      QTest::keyClick(d->focusWidget(), Qt::Key_Return);
    });
    // The success box when OK was pressed; none when the dialog closed without one.
    script.Then([](QWidget* w) { return w == nullptr || qobject_cast<QMessageBox*>(w) != nullptr; },
                [&boxes](QWidget* w) {
                  if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    boxes.push_back({box->windowTitle(), box->text(), box->icon(), QString()});
                    box->accept();
                  }
                });
    ChangeAdminPassword();
    script.Finish();
    EXPECT_EQ(boxes.size(), c.saved ? 1u : 0u);
    EXPECT_EQ(VerifyPassword(SysOption->Password, "new"), c.saved);
    EXPECT_EQ(StoredInFile() != "<none>", c.saved);
  }
}

TEST_F(ChangePasswordTest, EnterInABoxPressesOkAfterTheFocusVisitedCancel) {
  std::vector<SeenBox> boxes;
  ModalScript script;
  script.On<TChangePasswordForm>([](TChangePasswordForm* d) {
    Child<QLineEdit>(d, "edtPswd")->setText("same");
    Child<QLineEdit>(d, "edtConfirmPswd")->setText("same");
    TabTo(d, "btnCancel");
    QTest::keyClick(d->focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(d->focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(d->focusWidget(), Child<QLineEdit>(d, "edtConfirmPswd"));
    QTest::keyClick(d->focusWidget(), Qt::Key_Return);
  });
  script.Box(boxes);
  ChangeAdminPassword();
  script.Finish();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kChanged);
}

}  // namespace
