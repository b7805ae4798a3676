#include "ActivityFeedUnit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "EncoderSimFixture.h"
#include "FakeFiasPms.h"
#include "FiasLinkUnit.h"
#include "MainFormUnit.h"
#include "PmsConnection.h"
#include "QuarvelUnit.h"
#include "RecordStoreUnit.h"
#include "TcpServerUnit.h"
#include "UiSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(ActivityText, OneLineCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"房间(000132)发卡成功", 400, "房间(000132)发卡成功"},
      {"收到消息: \r\n<R type=\"ReadCard\"/>", 400, "收到消息: <R type=\"ReadCard\"/>"},
      {"a\n\n\nb\r\n", 400, "a b "},
      {"abcdef", 3, "abc…"},
      // 房 is three bytes: a limit inside it keeps nothing of it.
      {"x房间", 2, "x…"},
      {"x房间", 4, "x房…"},
  };
  for (const Case& c : cases) EXPECT_EQ(ActivityText(c.text, c.limit), c.shown) << c.text;
}

TEST(ActivityQueue, KeepsWhatFitsAndCountsTheRest) {
  TActivityQueue queue(3);
  const auto texts = [](const std::vector<TActivityLine>& lines) {
    std::vector<std::string> out;
    for (const TActivityLine& l : lines) out.push_back(l.Text);
    return out;
  };
  EXPECT_TRUE(queue.Admit());
  for (const char* line : {"1", "2", "3", "4"}) queue.Push({{}, line});
  EXPECT_FALSE(queue.Admit());  // full: counted, not kept
  std::size_t dropped = 0;
  EXPECT_EQ(texts(queue.Take(dropped)), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(dropped, 2u);
  EXPECT_TRUE(queue.Admit());  // taken: room again
  queue.Push({{}, "6"});
  EXPECT_EQ(texts(queue.Take(dropped)), std::vector<std::string>{"6"});
  EXPECT_EQ(dropped, 0u);
}

class ActivityTest : public UiTest {
 protected:
  // Runs the event loop until `done` holds; false after a generous bound.
  template <class Done>
  static bool Until(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > 30000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
  static bool MemoHas(TMainForm& form, const QString& text) {
    return Child<QPlainTextEdit>(&form, "InfoMemo")->toPlainText().contains(text);
  }
  static QString Status(TMainForm& form, const char* label) { return Child<QLabel>(&form, label)->text(); }
};

std::string Issue(const std::string& room) {
  return "<DoorRequest type=\"IssueCard\"><A/><B>R1</B><C>00</C><D>01</D><E>" + room +
         "</E><F>Guest</F><G>2026-12-16</G><H>12:00:00</H><I>2026-12-17</I><J>12:00:00</J><K>0</K></DoorRequest>";
}

// A PMS issue through the listener on the simulated encoder: the result line
// and the encoder's reason reach the list, the status bar follows.
TEST_F(ActivityTest, IssueThroughTheListenerShowsItsOutcomeAndCountsTheCard) {
  TempDir simDir;
  EncoderSim sim(simDir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  Option->PortName = sim.Link();
  TQuarvel door;
  ASSERT_TRUE(door.OpenPort());
  DoorlockDevice = &door;
  TMainForm form;
  const int port = form.TCPServer()->LocalPort();
  EXPECT_TRUE(Until([&] { return Status(form, "EncoderStatus") == QString::fromStdString("编码器 " + sim.Link() + "：已打开"); }))
      << Status(form, "EncoderStatus").toStdString();
  EXPECT_TRUE(Until([&] { return Status(form, "ListenerStatus") == QStringLiteral("监听端口 %1，PMS 连接 0").arg(port); }))
      << Status(form, "ListenerStatus").toStdString();
  EXPECT_EQ(Status(form, "CardsStatus"), QStringLiteral("今日发卡 0"));

  auto first = std::async(std::launch::async, [&] { return Exchange(port, Issue("0132")); });
  ASSERT_TRUE(Until([&] { return MemoHas(form, "房间(0132)发卡成功"); }));
  ASSERT_TRUE(first.get().has_value());
  EXPECT_TRUE(Until([&] { return Status(form, "CardsStatus") == QStringLiteral("今日发卡 1"); }));

  ASSERT_TRUE(sim.Command("remove"));
  auto second = std::async(std::launch::async, [&] { return Exchange(port, Issue("0133")); });
  ASSERT_TRUE(Until([&] { return MemoHas(form, "房间(0133)发卡失败"); }));
  const std::optional<std::string> failed = second.get();
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("<ResultCode>500</ResultCode>"), std::string::npos);
  const QStringList lines = MemoLines(&form);
  EXPECT_TRUE(lines.contains(QStringLiteral("无卡错误"))) << lines.join('\n').toStdString();
  EXPECT_EQ(Status(form, "CardsStatus"), QStringLiteral("今日发卡 1"));

  // The encoder stops answering: the status bar says since when.
  ASSERT_TRUE(sim.Command("silent"));
  auto third = std::async(std::launch::async, [&] { return Exchange(port, Issue("0134")); });
  ASSERT_TRUE(Until([&] { return Status(form, "EncoderStatus").contains("起无应答"); }));
  third.get();
  ASSERT_TRUE(sim.Command("blank"));

  // The log keeps exactly its own entries: no time of the list, no line twice.
  const std::vector<std::string> entries = log_.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "房间(0132)发卡成功"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "无卡错误"), 1);
  DoorlockDevice = nullptr;
}

// The PMS key link's state: a status bar field of its own while there is a
// link, and each change in the list.
TEST_F(ActivityTest, KeyLinkStateIsShownInTheStatusBarAndTheList) {
  TMainForm form;
  EXPECT_TRUE(Child<QLabel>(&form, "FiasStatus")->isHidden());
  FakeFiasPms pms;
  TFiasOptions options;
  options.Host = "127.0.0.1";
  options.Port = pms.Port();
  TFiasLink link(options, TRoomMap{});
  link.Start();
  ASSERT_TRUE(pms.Accept(10s));
  pms.Send("LS|DA201214|TI121114|");
  EXPECT_EQ(pms.ReceiveMany(6).size(), 6u);
  pms.Send("LA|DA201214|TI121115|");
  const QString alive = QStringLiteral("FIAS链路：已连通 127.0.0.1:%1").arg(pms.Port());
  EXPECT_TRUE(Until([&] { return Status(form, "FiasStatus") == alive; })) << Status(form, "FiasStatus").toStdString();
  EXPECT_FALSE(Child<QLabel>(&form, "FiasStatus")->isHidden());
  EXPECT_TRUE(Until([&] { return MemoHas(form, alive); }));
  pms.Close();
  EXPECT_TRUE(Until([&] { return Status(form, "FiasStatus").contains("已断开（PMS closed the connection）"); }))
      << Status(form, "FiasStatus").toStdString();
  link.Stop();
  SetFiasLinkState(TFiasLinkState::None, "");
}

// Many PMS threads logging at once: the list stays bounded, says what it left
// out, and the window's event loop keeps turning meanwhile.
TEST_F(ActivityTest, BurstFromManyThreadsKeepsTheListBoundedAndTheWindowLive) {
  TMainForm form;
  QPlainTextEdit* memo = Child<QPlainTextEdit>(&form, "InfoMemo");
  std::atomic<int> ticks{0};
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
  beat.start(10);

  constexpr int kThreads = 8, kLeast = 2000;
  std::atomic<bool> seen{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLeast || !seen; ++i) WriteLine("写卡成功, CardNo=" + std::to_string(t * 1000000 + i));
    });
  // The window must turn while they write; a frozen loop never gets here.
  const bool turned = Until([&] { return ticks.load() >= 5; });
  seen = true;
  for (auto& w : writers) w.join();
  ASSERT_TRUE(turned);

  const QStringList flood = MemoLines(&form);
  EXPECT_LE(memo->blockCount(), TActivityFeed::kMaxLines);
  EXPECT_TRUE(std::any_of(flood.begin(), flood.end(), [](const QString& l) { return l.contains("行未显示"); }));

  const std::string big(16 * 1024, 'x');
  WriteMessage("收到消息: ", big);
  const QStringList lines = MemoLines(&form);
  // The long message is shortened in the list, whole in the log.
  EXPECT_TRUE(lines.last().startsWith("收到消息: xxx")) << lines.last().left(40).toStdString();
  EXPECT_LE(lines.last().toUtf8().size(), static_cast<qsizetype>(TActivityFeed::kMaxLineBytes + 3));
  EXPECT_EQ(log_.Entries().back(), "| " + big);
}

TEST_F(ActivityTest, SelectAllAndCopyTakesEveryLine) {
  TMainForm form;
  WriteLine("房间(000132)发卡成功");
  WriteLine("非本系统卡");
  MemoLines(&form);
  QPlainTextEdit* memo = Child<QPlainTextEdit>(&form, "InfoMemo");
  form.show();
  memo->setFocus();
  QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(memo, Qt::Key_C, Qt::ControlModifier);
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied, memo->toPlainText());
  EXPECT_TRUE(copied.contains("房间(000132)发卡成功") && copied.contains("非本系统卡")) << copied.toStdString();
}

// What the operator must act on reaches the list with what to do, once per cause.
TEST_F(ActivityTest, PortAndRecordStoreFailuresSayWhatToDo) {
  TMainForm form;
  Option->PortName = dir_.File("no-such-encoder");
  {
    TQuarvel door;
    EXPECT_FALSE(door.OpenPort());
  }
  SysOption->UseNativeDoorlockDb = true;
  OpenRecordStore(dir_.Folder());  // no Client.db there
  CloseRecordStore();
  SysOption->UseNativeDoorlockDb = false;
  OpenRecordStore(dir_.Folder());  // not needed: nothing to tell
  CloseRecordStore();

  const QStringList lines = MemoLines(&form);
  const auto has = [&](const QString& a, const QString& b) {
    return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(a) && l.contains(b); });
  };
  EXPECT_EQ(has(QString::fromStdString(Option->PortName), "No such file or directory"), 1) << lines.join('\n').toStdString();
  EXPECT_EQ(has(QString::fromStdString(Option->PortName), "PortName"), 1);
  EXPECT_EQ(has(QString::fromStdString(dir_.File("Client.db")), "quarvel --init-db"), 1) << lines.join('\n').toStdString();
  // The specified line stays as it was, the detail follows it.
  const std::vector<std::string> entries = log_.Entries();
  const auto failed = std::find(entries.begin(), entries.end(), "串口打开失败 ReturnValue=-1");
  ASSERT_NE(failed, entries.end());
  ASSERT_NE(failed + 1, entries.end());
  EXPECT_EQ((failed + 1)->rfind("串口 " + Option->PortName + " 无法打开：", 0), 0u) << *(failed + 1);
}

// A port the process may not open names the dialout group.
TEST_F(ActivityTest, PortWithoutPermissionNamesTheDialoutGroup) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
  const std::string port = dir_.File("locked-port");
  WriteAll(port, "");
  chmod(port.c_str(), 0);
  TMainForm form;
  Option->PortName = port;
  TQuarvel door;
  EXPECT_FALSE(door.OpenPort());
  const QString shown = MemoLines(&form).join('\n');
  EXPECT_TRUE(shown.contains("Permission denied") && shown.contains("dialout")) << shown.toStdString();
}

}  // namespace
