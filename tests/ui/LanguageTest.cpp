// The interface in English on an English desktop; Chinese otherwise. Only the
// window's own texts change: the PMS and the log get the same bytes.
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>

#include "CheckPasswordFormUnit.h"
#include "FakeParts.h"
#include "GlobalUnit.h"
#include "MainFormUnit.h"
#include "PmsConnection.h"
#include "QtApplicationUnit.h"
#include "TcpServerUnit.h"
#include "UiSupport.h"

namespace {

TEST(InterfaceLanguage, EnglishForEveryLanguageButChineseAndNone) {
  struct Case {
    const char* locale;
    bool english;
  } cases[] = {{"en_US", true}, {"en_GB", true}, {"de_DE", true}, {"zh_CN", false},
               {"zh_TW", false}, {"C", false},    {"C.UTF-8", false}, {"POSIX", false}};
  for (const Case& c : cases) EXPECT_EQ(SelectInterfaceLanguage(QLocale(QString::fromLatin1(c.locale))), c.english) << c.locale;
  SelectInterfaceLanguage(QLocale::c());
}

class EnglishTest : public UiTest {
 protected:
  EnglishTest() { EXPECT_TRUE(SelectInterfaceLanguage(QLocale(QStringLiteral("en_US")))); }
  ~EnglishTest() override { SelectInterfaceLanguage(QLocale::c()); }
};

TEST_F(EnglishTest, WindowAndDialogsSpeakEnglishWhileTheWireStaysAsSpecified) {
  FakeDoorlock device;
  DoorlockDevice = &device;
  TMainForm form;
  EXPECT_EQ(form.windowTitle(), "KavloHoxa Door Lock Interface");
  QStringList menus;
  for (QAction* a : Child<QMenuBar>(&form, "MainMenu")->actions()) menus << a->text();
  EXPECT_EQ(menus, QStringList({"&File", "&Tools", "&Help"}));
  EXPECT_EQ(Child<QLabel>(&form, "CardsStatus")->text(), "Cards issued today: 0");

  // A wrong password: the prompt and its error box.
  std::vector<SeenBox> boxes;
  QString prompt;
  ModalScript script;
  script.On<TCheckPasswordForm>([&](TCheckPasswordForm* d) {
    prompt = d->windowTitle();
    TypeAndPress(d, "edtPswd", "wrong", "btnOK");
  });
  script.Box(boxes);
  script.On<TCheckPasswordForm>([](TCheckPasswordForm* d) { d->reject(); });
  QTimer::singleShot(0, [] { CheckAdminPassword(); });
  script.Finish();
  EXPECT_EQ(prompt, "Enter the Administrator Password");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Notice");
  EXPECT_EQ(boxes[0].text, "Wrong password.");
  EXPECT_EQ(boxes[0].buttonText, "OK");

  // The PMS gets the Chinese result text, the log its Chinese lines.
  const std::optional<std::string> response = Exchange(form.TCPServer()->LocalPort(), "<R type=\"EraseCard\"/>");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response,
            "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>注销卡成功 "
            "</ResultMessage><CardNo>0</CardNo></DoorResponse>");
  const std::vector<std::string> entries = log_.Entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "注销卡成功"), entries.end());

  // The service's own notice of what to fix: the window's language on screen, Chinese in the log.
  WriteNotice("串口 COM9 无法打开", "port COM9 cannot be opened");
  const QStringList lines = MemoLines(&form);
  EXPECT_TRUE(lines.contains("port COM9 cannot be opened")) << lines.join('|').toStdString();
  EXPECT_FALSE(lines.contains("串口 COM9 无法打开"));
  const std::vector<std::string> logged = log_.Entries();
  EXPECT_EQ(logged.back(), "串口 COM9 无法打开");
  DoorlockDevice = nullptr;
}

}  // namespace
