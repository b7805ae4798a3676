// The encoder-backed door lock against encoder-sim on a real pseudo-terminal.
#include "QuarvelUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CardBlockUnit.h"
#include "EncoderSimFixture.h"
#include "GlobalUnit.h"
#include "IniFile.h"
#include "LogCapture.h"
#include "NotificationSink.h"
#include "OperatorStatusUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

namespace {

Bytes WriteFrame(const TCardBlock& block) {
  Bytes frame{0x53, 0x33};
  frame.insert(frame.end(), block.begin(), block.end());
  frame.resize(27, 0x00);
  frame.push_back(0x6C);
  frame.push_back(Crc(Bytes(frame.begin() + 1, frame.end())));
  frame.push_back(0x5A);
  return frame;
}

class QuarvelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Option = &option;
    SysOption = &sys;
    ResetOperatorStatus();
  }
  void TearDown() override {
    Option = nullptr;
    SysOption = nullptr;
    ResetOperatorStatus();
  }
  static TEncoderStatus Encoder1() { return OperatorStatus().Encoders.front(); }
  bool Logged(const std::string& start) const {
    for (const auto& entry : log.Entries())
      if (entry.rfind(start, 0) == 0) return true;
    return false;
  }
  bool Write(TQuarvel& door, int64_t& cardNo, const char* room = "01") {
    return door.WriteCard("", "00", "01", room, "", EncodeDateTime({2008, 3, 5, 14, 7, 30}), 0,
                          EncodeDateTime({2008, 3, 6, 12, 0}), 0, false, cardNo);
  }
  // The encoder unplugged and another plugged in under the same name: a new
  // simulator on a new pseudo-terminal behind `link`, set to `state`.
  void Replug(std::unique_ptr<EncoderSim>& sim, const std::string& name, const std::string& link,
              const std::string& state) {
    sim->Process().Send("quit");
    ASSERT_EQ(sim->Process().Wait(5s), 0);
    sim = std::make_unique<EncoderSim>(dir, name, link);
    ASSERT_TRUE(sim->Ready()) << sim->Process().Err();
    ASSERT_TRUE(sim->Command(state));
  }

  int64_t SavedCounter() const {
    TOption saved(option.FileName);
    saved.Load();
    return saved.CurrentCardNo;
  }

  TempDir dir;
  LogCapture log{dir};
  TOption option{dir.File("Option.ini")};
  TSysOption sys{dir.File("Option.ini")};
};

TEST_F(QuarvelTest, WritesTheGuestBlockAndReadsItsNumberBack) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  option.PortName = sim.Link();
  TQuarvel door;
  ASSERT_TRUE(door.OpenPort());

  int64_t cardNo = -7;
  ASSERT_TRUE(Write(door, cardNo));
  EXPECT_EQ(cardNo, 2);
  EXPECT_EQ(SavedCounter(), 2);  // saved before the card was sent
  const TCardBlock worked{0xFF, 0x01, 0x01, 0x08, 0x03, 0x05, 0x14, 0x07, 0x08,
                          0x03, 0x06, 0x12, 0x00, 0x00, 0x00, 0x02, 0x33, 0x01};
  ASSERT_EQ(sim.Received().size(), 1u);
  EXPECT_EQ(Hex(sim.Received()[0]), Hex(WriteFrame(worked)));

  int64_t read = 0;
  ASSERT_TRUE(door.ReadCard(read));
  EXPECT_EQ(read, 2);
  EXPECT_TRUE(door.ClosePort());
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"串口打开成功" + sim.Link(), "写卡成功, CardNo=2",
                                                      "读卡成功, CardNo=2", "串口关闭成功" + sim.Link()}));
}

TEST_F(QuarvelTest, StatusCodesAreLoggedAndConsumeTheSerial) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  option.PortName = sim.Link();
  TQuarvel door;
  ASSERT_TRUE(door.OpenPort());
  const std::pair<std::string, std::string> cases[] = {
      {"foreign", "非本系统卡"}, {"remove", "无卡错误"}, {"silent", "写卡失败, ReturnValue=0"}};
  int64_t serial = 1;
  for (const auto& [command, line] : cases) {
    log.Clear();
    ASSERT_TRUE(sim.Command(command));
    int64_t cardNo = -7;
    EXPECT_FALSE(Write(door, cardNo)) << command;
    EXPECT_EQ(cardNo, -7);  // untouched on failure
    EXPECT_EQ(SavedCounter(), ++serial);
    EXPECT_EQ(log.Entries(), std::vector<std::string>{line});
  }
  log.Clear();
  int64_t cardNo = -7;
  EXPECT_FALSE(door.ReadCard(cardNo));  // the card is gone
  EXPECT_EQ(cardNo, -7);
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"读卡失败, ReturnValue=0"});
}

TEST_F(QuarvelTest, PortLifecycleDecisions) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  option.PortName = sim.Link();
  TQuarvel door;
  EXPECT_FALSE(door.ClosePort());  // never opened: nothing is closed, not even descriptor 0
  EXPECT_TRUE(door.OpenPort());
  const int handle = door.PortHandle;
  EXPECT_TRUE(door.OpenPort());  // again while open: the handle is kept
  EXPECT_EQ(door.PortHandle, handle);
  EXPECT_TRUE(door.ClosePort());
  EXPECT_EQ(door.PortHandle, -1);
  EXPECT_FALSE(door.ClosePort());  // a closed handle is never closed twice
  EXPECT_TRUE(door.EraseCard());   // needs no port

  option.PortName = dir.File("missing");
  EXPECT_FALSE(door.OpenPort());
  int64_t cardNo = 0;
  EXPECT_FALSE(door.ReadCard(cardNo));
  EXPECT_EQ(log.Entries(),
            (std::vector<std::string>{"串口未打开" + sim.Link(), "串口打开成功" + sim.Link(), "串口打开成功" + sim.Link(),
                                      "串口关闭成功" + sim.Link(), "串口未打开" + sim.Link(),
                                      "串口打开失败 ReturnValue=-1",
                                      "串口 " + dir.File("missing") +
                                          " 无法打开：No such file or directory（没有该设备：检查编码器的连接和 "
                                          "Option.ini 的 PortName）",
                                      "读卡失败, ReturnValue=0"}));
}

// A port that does not open: the specified line, then one line with the port,
// the system's reason and what to do about it.
TEST_F(QuarvelTest, PortThatDoesNotOpenSaysWhyAndWhatToDo) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  option.PortName = sim.Link();
  TQuarvel holder;
  ASSERT_TRUE(holder.OpenPort());
  const std::string locked = dir.File("locked");
  WriteAll(locked, "");
  chmod(locked.c_str(), 0);
  struct Case {
    std::string port, reason, advice;
  } cases[] = {
      {dir.File("missing"), "No such file or directory", "PortName"},
      {"/dev/null", "Inappropriate ioctl for device", "不是串口"},
      {sim.Link(), "Resource temporarily unavailable", "已被另一个程序占用"},
      {locked, "Permission denied", "dialout"},
  };
  for (const Case& c : cases) {
    if (c.port == locked && geteuid() == 0) continue;  // root opens any file
    SCOPED_TRACE(c.port);
    log.Clear();
    option.PortName = c.port;
    TQuarvel door;
    EXPECT_FALSE(door.OpenPort());
    const std::vector<std::string> entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "串口打开失败 ReturnValue=-1");
    EXPECT_EQ(entries[1].rfind("串口 " + c.port + " 无法打开：" + c.reason + "（", 0), 0u) << entries[1];
    EXPECT_NE(entries[1].find(c.advice), std::string::npos) << entries[1];
  }
}

TEST_F(QuarvelTest, CounterRule) {
  TQuarvel door;  // the counter needs no port
  const std::pair<int64_t, int64_t> cases[] = {{1, 2}, {999997, 999998}, {999998, 1}, {0, 1},
                                               {1234567, 234569}, {-5, 999995}, {-1, 1}};
  for (const auto& [current, next] : cases) {
    option.CurrentCardNo = current;
    EXPECT_EQ(door.NextCardNo(), next) << current;
    EXPECT_EQ(option.CurrentCardNo, next);
    EXPECT_EQ(SavedCounter(), next);
  }
}

TEST_F(QuarvelTest, NothingIsSentWhenTheRoomOrTheCounterFails) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  option.PortName = sim.Link();
  TQuarvel door;
  ASSERT_TRUE(door.OpenPort());
  int64_t cardNo = 0;
  EXPECT_THROW(Write(door, cardNo, "x1"), EConvertError);
  EXPECT_EQ(option.CurrentCardNo, 1);  // no serial drawn
  // A year of two digits has no third and fourth character to take.
  EXPECT_THROW(door.WriteCard("", "00", "01", "01", "", EncodeDateTime({50, 3, 5, 14, 7}), 0,
                              EncodeDateTime({2008, 3, 6, 12, 0}), 0, false, cardNo),
               EConvertError);
  EXPECT_EQ(option.CurrentCardNo, 1);
  EXPECT_EQ(SavedCounter(), 1);

  WriteAll(option.FileName, "[DoorlockOption]\r\nCurrentCardNo=1\r\n");
  chmod(option.FileName.c_str(), 0444);
  log.Clear();
  EXPECT_THROW(Write(door, cardNo), EIniFileException);
  EXPECT_EQ(option.CurrentCardNo, 2);  // advanced in memory, as the counter's owner expects
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"Unable to write to " + option.FileName});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sim.Received().empty());
}

TEST_F(QuarvelTest, ConcurrentWritesNeverShareASerial) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  option.PortName = sim.Link();
  TQuarvel door;
  ASSERT_TRUE(door.OpenPort());
  constexpr int kWriters = 4;
  std::vector<int64_t> numbers(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] { EXPECT_TRUE(Write(door, numbers[i])); });
  for (auto& t : writers) t.join();
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(SavedCounter(), 5);
  EXPECT_EQ(sim.Received().size(), static_cast<size_t>(kWriters));  // whole frames, never interleaved
}

TEST_F(QuarvelTest, OpenPortAgainKeepsOneAutomaticReader) {
  NotificationSink pms;
  sys.AutoReadDoorCard = true;
  sys.PmsServer = "127.0.0.1";
  sys.PmsServerPort = pms.Port();
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("card 00 00 07"));
  option.PortName = sim.Link();
  {
    TQuarvel door;
    DoorlockDevice = &door;
    ASSERT_TRUE(door.OpenPort());
    ASSERT_TRUE(door.OpenPort());  // as the test dialog's button does
    EXPECT_TRUE(pms.WaitForCount(1, 5s));
    // A second reader would have polled and reported the card by now too.
    std::this_thread::sleep_for(2500ms);
    DoorlockDevice = nullptr;
  }
  EXPECT_EQ(pms.Messages(), std::vector<std::string>{"<HoxaRequest><DoorCardNo>7</DoorCardNo></HoxaRequest>"});
}

// An encoder (here encoder 1, the only one) whose line went away: a
// pseudo-terminal whose simulator ended, a device server that stopped. The
// loss is a state change the operator hears of, and the port is opened again
// before the next request once the encoder is back on the same name.
TEST_F(QuarvelTest, LostPortIsReportedAndOpenedAgainBeforeTheNextRequest) {
  for (const bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "device server" : "serial");
    log.Clear();
    ResetOperatorStatus();
    auto sim = overTcp ? std::make_unique<EncoderSim>(dir, "server", OverTcp{}) : std::make_unique<EncoderSim>(dir, "tty");
    ASSERT_TRUE(sim->Ready());
    ASSERT_TRUE(sim->Command("blank"));
    const std::string link = sim->Link();
    option.PortName = link;
    TQuarvel door;
    ASSERT_TRUE(door.OpenPort());
    int64_t cardNo = 0;
    ASSERT_TRUE(Write(door, cardNo));

    sim->Process().Send("quit");
    ASSERT_EQ(sim->Process().Wait(5s), 0);
    sim.reset();
    EXPECT_FALSE(door.ReadCard(cardNo));
    EXPECT_EQ(Encoder1().State, TEncoderState::NotOpen);
    EXPECT_FALSE(Encoder1().Reason.empty());
    EXPECT_TRUE(Logged("串口 " + link + " 的连接中断：" + Encoder1().Reason)) << ::testing::PrintToString(log.Entries());
    EXPECT_FALSE(Write(door, cardNo));  // still away: tried again, and failed

    sim = overTcp ? std::make_unique<EncoderSim>(dir, "server-again", OverTcp{std::stoi(link.substr(link.rfind(':') + 1))})
                  : std::make_unique<EncoderSim>(dir, "tty-again", link);
    ASSERT_TRUE(sim->Ready()) << sim->Process().Err();
    ASSERT_TRUE(sim->Command("blank"));
    EXPECT_TRUE(Write(door, cardNo));
    EXPECT_EQ(Encoder1().State, TEncoderState::Open);
    EXPECT_TRUE(Logged("串口 " + link + " 已重新打开")) << ::testing::PrintToString(log.Entries());
    // The write and its read-back: the exchanges that failed may still be
    // answered, the line or the device server may pass that answer on.
    ASSERT_EQ(sim->Received().size(), 2u);
    EXPECT_EQ(sim->Received()[1][1], 0x39);
    door.ClosePort();
  }
}

// The only encoder unplugged and plugged in again between two cards: the next
// write finds the old port hung up before any of its frame went out, and sends
// the card once on the port opened anew, with the serial it drew. A write the
// encoder may have had is never sent twice.
TEST_F(QuarvelTest, WriteThatFindsThePortPluggedInAgainIsSentOnceMoreOnTheNewPort) {
  auto sim = std::make_unique<EncoderSim>(dir, "tty");
  ASSERT_TRUE(sim->Ready());
  ASSERT_TRUE(sim->Command("blank"));
  const std::string link = sim->Link();
  option.PortName = link;
  TQuarvel door;
  ASSERT_TRUE(door.OpenPort());
  int64_t cardNo = 0;
  ASSERT_TRUE(Write(door, cardNo));
  EXPECT_EQ(cardNo, 2);

  ASSERT_NO_FATAL_FAILURE(Replug(sim, "tty-again", link, "blank"));
  log.Clear();
  EXPECT_TRUE(Write(door, cardNo));
  EXPECT_EQ(cardNo, 3);
  EXPECT_EQ(SavedCounter(), 3);  // one serial for the card, whichever port took it
  // One frame, no read-back: nothing of the first try can be answered late.
  ASSERT_EQ(sim->Received().size(), 1u);
  EXPECT_EQ(sim->Received()[0][1], 0x33);
  EXPECT_EQ(Encoder1().State, TEncoderState::Open);
  EXPECT_TRUE(Logged("串口 " + link + " 的连接中断")) << ::testing::PrintToString(log.Entries());
  EXPECT_TRUE(Logged("写卡成功, CardNo=3")) << ::testing::PrintToString(log.Entries());

  // Replugged again, to an encoder that takes the frame and does not answer:
  // sent once on the new port and not again, for the encoder may have written it.
  ASSERT_NO_FATAL_FAILURE(Replug(sim, "tty-silent", link, "silent"));
  EXPECT_FALSE(Write(door, cardNo));
  EXPECT_EQ(sim->Received().size(), 1u) << "a frame the encoder had was sent again";
  door.ClosePort();
}

// A port lost at start to another process is taken up once that one lets it go.
TEST_F(QuarvelTest, PortHeldByAnotherAtStartIsOpenedOnceFree) {
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  option.PortName = sim.Link();
  auto holder = std::make_unique<TQuarvel>();
  ASSERT_TRUE(holder->OpenPort());
  TQuarvel door;
  EXPECT_FALSE(door.OpenPort());
  holder.reset();
  int64_t cardNo = 0;
  EXPECT_TRUE(Write(door, cardNo));
}

// A line that never goes quiet fails the request within its bound, counts as
// lost, and serves again once it has stopped.
TEST_F(QuarvelTest, FloodedLineFailsInTimeAndServesAgainOnceQuiet) {
  for (const bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "device server" : "serial");
    ResetOperatorStatus();
    auto sim = overTcp ? std::make_unique<EncoderSim>(dir, "flood-server", OverTcp{})
                       : std::make_unique<EncoderSim>(dir, "flood-tty");
    ASSERT_TRUE(sim->Ready());
    ASSERT_TRUE(sim->Command("blank"));
    option.PortName = sim->Link();
    TQuarvel door;
    ASSERT_TRUE(door.OpenPort());
    ASSERT_TRUE(sim->Command("flood"));
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    int64_t cardNo = 0;
    EXPECT_FALSE(Write(door, cardNo));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(Encoder1().State, TEncoderState::NotOpen);
    EXPECT_NE(Encoder1().Reason.find("never goes quiet"), std::string::npos) << Encoder1().Reason;
    ASSERT_TRUE(sim->Command("calm"));
    EXPECT_TRUE(Write(door, cardNo));
    EXPECT_EQ(Encoder1().State, TEncoderState::Open);
  }
}

// The automatic reader opens a lost port again by itself, at most once a
// second; a port the operator closed stays closed.
TEST_F(QuarvelTest, ReaderOpensALostPortAgainButNotOneClosedOnPurpose) {
  NotificationSink pms;
  sys.AutoReadDoorCard = true;
  sys.PmsServer = "127.0.0.1";
  sys.PmsServerPort = pms.Port();
  auto sim = std::make_unique<EncoderSim>(dir, "encoder");
  ASSERT_TRUE(sim->Ready());
  ASSERT_TRUE(sim->Command("card 00 00 07"));
  const std::string link = sim->Link();
  option.PortName = link;
  {
    TQuarvel door;
    DoorlockDevice = &door;
    ASSERT_TRUE(door.OpenPort());
    EXPECT_TRUE(pms.WaitForCount(1, 5s));

    sim->Process().Send("quit");
    ASSERT_EQ(sim->Process().Wait(5s), 0);
    sim.reset();
    const auto lostBy = std::chrono::steady_clock::now() + 5s;
    while (Encoder1().State != TEncoderState::NotOpen && std::chrono::steady_clock::now() < lostBy)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Encoder1().State, TEncoderState::NotOpen);
    std::this_thread::sleep_for(2500ms);  // the reader tries, and fails, a few times meanwhile
    sim = std::make_unique<EncoderSim>(dir, "again", link);
    ASSERT_TRUE(sim->Ready());
    ASSERT_TRUE(sim->Command("card 00 00 08"));
    EXPECT_TRUE(pms.WaitForCount(2, 5s));
    EXPECT_EQ(Encoder1().State, TEncoderState::Open);
    // Once when it failed, not at every attempt.
    int failures = 0;
    for (const auto& entry : log.Entries()) failures += entry == "串口打开失败 ReturnValue=-1";
    EXPECT_EQ(failures, 1);

    door.ClosePort();
    const std::size_t frames = sim->Received().size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(sim->Received().size(), frames);
    EXPECT_EQ(Encoder1().State, TEncoderState::Closed);
    DoorlockDevice = nullptr;
  }
  EXPECT_EQ(pms.Messages(), (std::vector<std::string>{"<HoxaRequest><DoorCardNo>7</DoorCardNo></HoxaRequest>",
                                                      "<HoxaRequest><DoorCardNo>8</DoorCardNo></HoxaRequest>"}));
}


// An encoder that answers later than any wait (a device server behind TCP
// retransmissions): its late answer must never count for the next exchange.
// Once an exchange got no whole answer, a card said written is read back and
// a read is made twice; a confirmed exchange makes it as quick as before.
constexpr auto kWindow = 5s;

TEST_F(QuarvelTest, LateAnswerNeverCountsForTheNextCard) {
  for (const bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "device server" : "serial line");
    auto sim = overTcp ? std::make_unique<EncoderSim>(dir, "server", OverTcp{}) : std::make_unique<EncoderSim>(dir, "tty");
    ASSERT_TRUE(sim->Ready());
    option.PortName = sim->Link();
    option.CurrentCardNo = 4;
    TQuarvel door;
    door.SetLateAnswerWindow(kWindow);
    ASSERT_TRUE(door.OpenPort());
    log.Clear();

    // Room 11's card is written, its "written" comes after 2 s; room 12 finds no card.
    ASSERT_TRUE(sim->Command("delay 2000"));
    ASSERT_TRUE(sim->Command("blank"));
    int64_t cardNo = -7;
    EXPECT_FALSE(Write(door, cardNo, "11"));
    ASSERT_TRUE(sim->Command("remove"));
    EXPECT_FALSE(Write(door, cardNo, "12"));
    EXPECT_EQ(cardNo, -7);
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                                 "写卡失败, ReturnValue=0",
                                 "写卡无法确认：编码器此前有应答未到，回读的卡与写入的不符, CardNo=6",
                                 "写卡失败, ReturnValue=0"}));

    // A read on the unsettled encoder: the late answer tells of the card that was there.
    ASSERT_TRUE(sim->Command("card 12 34 56"));
    EXPECT_FALSE(door.ReadCard(cardNo));
    ASSERT_TRUE(sim->Command("foreign"));
    EXPECT_FALSE(door.ReadCard(cardNo));
    EXPECT_EQ(cardNo, -7);

    // Prompt again: within the window every card is read back.
    ASSERT_TRUE(sim->Command("delay 50"));
    ASSERT_TRUE(sim->Command("blank"));
    std::this_thread::sleep_for(2500ms);  // the last late answers are in
    std::size_t frames = sim->Received().size();
    log.Clear();
    ASSERT_TRUE(Write(door, cardNo, "13"));
    EXPECT_EQ(cardNo, 7);
    EXPECT_EQ(sim->Received().size(), frames + 2);
    EXPECT_EQ(sim->Received().back()[1], 0x39);  // the read-back
    // Past the window: one exchange each again.
    std::this_thread::sleep_for(kWindow);
    frames = sim->Received().size();
    ASSERT_TRUE(Write(door, cardNo, "14"));
    EXPECT_EQ(cardNo, 8);
    int64_t read = 0;
    ASSERT_TRUE(door.ReadCard(read));
    EXPECT_EQ(read, 8);
    EXPECT_EQ(sim->Received().size(), frames + 2);
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"写卡成功, CardNo=7", "写卡成功, CardNo=8", "读卡成功, CardNo=8"}));
    EXPECT_EQ(SavedCounter(), 8);  // serials 5 and 6 stayed consumed
  }
}

// A confirmed exchange does not show that every late answer has come: room 21's
// "written" comes 4 s late, after a read that two answers confirm, into the
// window of room 22, which the encoder never answers.
TEST_F(QuarvelTest, ALateAnswerAfterAConfirmedReadStillNeverCounts) {
  EncoderSim sim(dir, "tty");
  ASSERT_TRUE(sim.Ready());
  option.PortName = sim.Link();
  option.CurrentCardNo = 20;
  TQuarvel door;
  door.SetLateAnswerWindow(kWindow);
  ASSERT_TRUE(door.OpenPort());
  ASSERT_TRUE(sim.Command("blank"));
  ASSERT_TRUE(sim.Command("late 4000"));
  int64_t cardNo = -7;
  const auto first = std::chrono::steady_clock::now();
  EXPECT_FALSE(Write(door, cardNo, "21"));
  int64_t read = 0;
  ASSERT_TRUE(door.ReadCard(read));  // room 21's card, read twice alike
  ASSERT_TRUE(sim.Command("remove"));
  ASSERT_TRUE(sim.Command("silent"));
  std::this_thread::sleep_until(first + 3500ms);
  log.Clear();
  EXPECT_FALSE(Write(door, cardNo, "22"));
  EXPECT_EQ(cardNo, -7);
  EXPECT_EQ(log.Entries().front().rfind("写卡无法确认", 0), 0u) << log.Entries().front();
}

// Two reads that got no answer in time may both be answered late: a read then
// counts only when three answers agree.
TEST_F(QuarvelTest, TwoLateReadAnswersNeverNameTheCardThatWasThere) {
  EncoderSim sim(dir, "tty");
  ASSERT_TRUE(sim.Ready());
  option.PortName = sim.Link();
  TQuarvel door;
  door.SetLateAnswerWindow(kWindow);
  ASSERT_TRUE(door.OpenPort());
  ASSERT_TRUE(sim.Command("card 00 01 23"));
  ASSERT_TRUE(sim.Command("delay 4000"));
  int64_t cardNo = -7;
  EXPECT_FALSE(door.ReadCard(cardNo));
  ASSERT_TRUE(sim.Command("delay 50"));
  ASSERT_TRUE(sim.Command("late 2000"));
  EXPECT_FALSE(door.ReadCard(cardNo));
  ASSERT_TRUE(sim.Command("card 00 04 56"));
  const bool read = door.ReadCard(cardNo);
  EXPECT_TRUE(!read || cardNo == 0x04 + 0x56) << cardNo;
}

}  // namespace
