// The window on the program folder of a running service: it shows that
// service, outlives it, and takes it up again when it is back.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QSignalSpy>
#include <QTest>

#include "DoorlockTestFormUnit.h"
#include "EncoderSimFixture.h"
#include "MainFormUnit.h"
#include "ServiceLinkUnit.h"
#include "ServiceProcess.h"
#include "UiSupport.h"

namespace {

class AttachedWindow : public UiTest {
 protected:
  AttachedWindow() { ProgramFolder = service_.Folder(); }
  ~AttachedWindow() override { ProgramFolder.clear(); }
  TempDir service_;
};

QString Label(QWidget* form, const char* name) { return Child<QLabel>(form, name)->text(); }

TEST_F(AttachedWindow, ShowsTheServiceOutlivesItsStopAndTakesItUpAgain) {
  EncoderSim sim(service_, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("card 01 02 03"));
  ServiceProcess service(service_, 0, sim.Link());
  ASSERT_TRUE(service.Start()) << service.Process().Err();

  TServiceLink link(service.SocketPath(), *TActivityFeed::Installed());
  TMainForm form;
  form.show();
  EXPECT_EQ(form.windowTitle(), QString::fromStdString("KavloHoxa门锁接口 - 运行中的服务 " + service_.Folder()));
  EXPECT_EQ(form.TCPServer(), nullptr);  // the service listens, not the window
  EXPECT_FALSE(Child<QAction>(&form, "OptionAction")->isEnabled());
  // The service's lines from before the window opened, and its status.
  QTRY_VERIFY_WITH_TIMEOUT(MemoLines(&form).contains("门锁接口监听服务器已经启动..."), 10000);
  const auto listening = [&] { return QStringLiteral("监听端口 %1，PMS 连接 0").arg(service.Port()); };
  QTRY_COMPARE_WITH_TIMEOUT(Label(&form, "ListenerStatus"), listening(), 10000);
  QTRY_COMPARE_WITH_TIMEOUT(Label(&form, "EncoderStatus"), QString::fromStdString("编码器 " + sim.Link() + "：已打开"),
                            10000);

  // The test dialog reads and writes through the service; the port buttons are the service's.
  QString read;
  ModalScript script;
  script.On<TDoorlockTestForm>([&](TDoorlockTestForm* d) {
    EXPECT_FALSE(Child<QPushButton>(d, "OpenPortBtn")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(d, "ClosePortBtn")->isEnabled());
    Child<QPushButton>(d, "ReadCardBtn")->click();
    read = Child<QLineEdit>(d, "CardNoTxt")->text();
    Child<QPushButton>(d, "WriteCardBtn")->click();
    d->reject();
  });
  Child<QAction>(&form, "TestAction")->trigger();
  script.Finish();
  EXPECT_EQ(read, "6");
  EXPECT_TRUE(sim.WaitForTrace("rx 53 33 "));
  QTRY_VERIFY_WITH_TIMEOUT(MemoLines(&form).contains("读卡成功, CardNo=6"), 10000);

  // The service stops under the window: it says so and stays usable.
  ASSERT_EQ(service.Stop(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(Label(&form, "EncoderStatus").startsWith("运行中的服务已停止"), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(MemoLines(&form).contains("接口监听服务器已经停止。"), 10000);
  std::vector<SeenBox> seen;
  ModalScript failing;
  failing.On<TDoorlockTestForm>([&](TDoorlockTestForm* d) {
    Child<QPushButton>(d, "ReadCardBtn")->click();  // said in an error box, not hung
    d->reject();
  });
  failing.Box(seen);
  Child<QAction>(&form, "TestAction")->trigger();
  failing.Finish();
  EXPECT_EQ(seen.size(), 1u);

  // Back again (on a new port): taken up without the operator.
  ASSERT_TRUE(service.Start()) << service.Process().Err();
  QTRY_COMPARE_WITH_TIMEOUT(Label(&form, "ListenerStatus"), listening(), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(MemoLines(&form).contains("已重新连接运行中的服务"), 10000);

  // Closing the view asks no password and leaves the service running.
  QSignalSpy closed(&form, &TMainForm::Closed);
  EXPECT_TRUE(form.close());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(service.Process().Running());
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
