// quarvel --headless as a lock server: several encoders (on pseudo-terminals
// and one behind a simulated serial device server), requests from different
// workstations (loopback source addresses) through the real listener.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "EncoderSimFixture.h"
#include "LogCapture.h"
#include "NotificationSink.h"
#include "PmsConnection.h"
#include "Ports.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

const char kDesk1[] = "127.0.0.1";
const char kDesk2[] = "127.0.0.2";
const char kDesk3[] = "127.0.0.3";

std::string IssueRequest(const std::string& room) {
  return "<Request type=\"IssueCard\"><a/><b/><c>00</c><d>01</d><e>" + room +
         "</e><f/><g>2008-03-05</g><h>14:07</h><i>2008-03-06</i><j>12:00</j><k>0</k></Request>";
}

std::string ValueOf(const std::string& response, const std::string& element) {
  const std::string open = "<" + element + ">";
  const auto at = response.find(open);
  if (at == std::string::npos) return "";
  const auto from = at + open.size();
  return response.substr(from, response.find("</" + element + ">", from) - from);
}

bool Contains(const std::vector<std::string>& entries, const std::string& text) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

class LockServer : public ::testing::Test {
 protected:
  // Encoder 1 on `first`; `sections` adds [Encoder2].. as written.
  void WriteOptions(const std::string& first, const std::string& doorlockExtra, const std::string& sections) {
    WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0"
                                         "\r\n[DoorlockOption]\r\nPortName=" + first + "\r\n" + doorlockExtra +
                                         sections);
  }
  void Start() {
    quarvel = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", dir.Folder()}, dir.File("quarvel.out"),
        dir.File("quarvel.err"));
    // It takes a free port and names it (see Ports.h).
    port = WaitForReportedPort([&] { return quarvel->Err(); }, 10s);
    ASSERT_NE(port, 0) << quarvel->Err();
    ASSERT_TRUE(WaitForListener(port, 10s)) << quarvel->Err();
  }
  void Stop() {
    quarvel->Signal(SIGTERM);
    EXPECT_EQ(quarvel->Wait(10s), 0);
  }
  // One request from a desk's address; the response or "".
  std::string From(const char* desk, const std::string& request) {
    PmsConnection pms(desk, port);
    if (!pms.Connected() || !pms.Send(request + std::string(1, '\0'))) return "";
    return pms.Receive(30s).value_or("");
  }
  std::vector<std::string> Log() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      if (entry.path().extension() == ".LOG") all += ReadAll(entry.path().string());
    return LogEntries(all);
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ChildProcess> quarvel;
};

TEST_F(LockServer, EachWorkstationsCardsAreCutOnItsEncoderAllAtOnceWithDistinctSerials) {
  EncoderSim one(dir, "one"), two(dir, "two"), three(dir, "three", OverTcp{});
  for (EncoderSim* sim : {&one, &two, &three}) {
    ASSERT_TRUE(sim->Ready()) << sim->Process().Err();
    ASSERT_TRUE(sim->Command("blank"));
  }
  WriteOptions(one.Link(), "CurrentCardNo=41\r\n",
               "[Encoder2]\r\nPortName=" + two.Link() + "\r\nWorkstations=" + kDesk2 +
                   "\r\n[Encoder3]\r\nPortName=" + three.Link() + "\r\nWorkstations=desk9.invalid, " + kDesk3 +
                   "\r\n");
  Start();

  // Three desks at once: if the encoders took turns, the last answer would
  // come after three exchanges (2.4 s).
  std::map<std::string, std::string> answers;
  std::mutex answersMutex;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> desks;
  for (const char* desk : {kDesk1, kDesk2, kDesk3})
    desks.emplace_back([&, desk] {
      const std::string answer = From(desk, IssueRequest("0" + std::string(1, desk[8])));
      std::lock_guard lock(answersMutex);
      answers[desk] = answer;
    });
  for (auto& t : desks) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2400ms);

  std::set<std::string> cardNos;
  for (const auto& [desk, answer] : answers) {
    EXPECT_EQ(ValueOf(answer, "ResultCode"), "200") << desk << ": " << answer;
    cardNos.insert(ValueOf(answer, "CardNo"));
  }
  EXPECT_EQ(cardNos.size(), 3u);  // serials 42, 43, 44: one each, none twice

  // Each desk's card went to its own encoder: room 01 to encoder 1, 02 to 2, 03 to 3.
  const auto rooms = [](EncoderSim& sim) {
    std::string seen;
    for (const Bytes& frame : sim.Received()) seen += Hex(Bytes(frame.begin() + 4, frame.begin() + 5));
    return seen;
  };
  EXPECT_EQ(rooms(one), "01");
  EXPECT_EQ(rooms(two), "02");
  EXPECT_EQ(rooms(three), "03");
  std::set<std::string> serials;
  for (EncoderSim* sim : {&one, &two, &three})
    for (const Bytes& frame : sim->Received()) serials.insert(Hex(Bytes(frame.begin() + 15, frame.begin() + 18)));
  EXPECT_EQ(serials, (std::set<std::string>{"00 00 42", "00 00 43", "00 00 44"}));

  // The device-server encoder reads too, for its desk only.
  ASSERT_TRUE(three.Command("card 00 00 09"));
  EXPECT_EQ(ValueOf(From(kDesk3, "<Request type=\"ReadCard\"/>"), "CardNo"), "9");
  Stop();

  EXPECT_NE(ReadAll(dir.File("Option.ini")).find("CurrentCardNo=44\r\n"), std::string::npos);
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "编码器3: 读卡成功, CardNo=9"));
  EXPECT_TRUE(Contains(log, "编码器3: 读卡成功，卡号为：9"));
  EXPECT_TRUE(Contains(log, "编码器2: 房间(02)发卡成功"));
  EXPECT_TRUE(Contains(log, "编码器1: 房间(01)发卡成功"));
  EXPECT_TRUE(Contains(log, "编码器3: 串口打开成功" + three.Link()));
  EXPECT_NE(quarvel->Err().find("无法解析编码器3的工作站，已忽略：desk9.invalid"), std::string::npos)
      << quarvel->Err();
}

// Sections are read up to the first missing number: one beyond a gap is
// named at start, not dropped without a word.
TEST_F(LockServer, SectionsAfterAGapAreNamedAtStart) {
  WriteOptions(dir.File("none1"), "",
               "[Encoder2]\r\nPortName=" + dir.File("none2") + "\r\n[Encoder3]\r\nPortName=" + dir.File("none3") +
                   "\r\n[Encoder5]\r\nPortName=" + dir.File("none5") + "\r\n[Encoder7]\r\nWorkstations=" +
                   kDesk3 + "\r\n");
  Start();
  Stop();
  const std::string notice =
      "选项文件中的 [Encoder5], [Encoder7] 未被读取：编码器节从 [Encoder2] 起按编号连续读取，缺少 [Encoder4]。"
      "请连续编号，然后重新启动";
  EXPECT_NE(quarvel->Err().find("quarvel: " + notice + "\n"), std::string::npos) << quarvel->Err();
  EXPECT_TRUE(Contains(Log(), notice));
  EXPECT_EQ(quarvel->Err().find(dir.File("none5")), std::string::npos) << "encoder 5 is not opened";
}

TEST_F(LockServer, MissingEncoderLeavesTheOthersServingAndIsTakenUpWhenItAppears) {
  EncoderSim one(dir, "one");
  ASSERT_TRUE(one.Ready());
  ASSERT_TRUE(one.Command("blank"));
  const std::string later = dir.File("later");
  WriteOptions(one.Link(), "", "[Encoder2]\r\nPortName=" + later + "\r\nWorkstations=" + kDesk2 + "\r\n");
  Start();
  EXPECT_NE(quarvel->Err().find("编码器2 的串口 " + later + " 无法打开：No such file or directory"), std::string::npos)
      << quarvel->Err();

  EXPECT_EQ(ValueOf(From(kDesk1, IssueRequest("01")), "ResultCode"), "200");
  EXPECT_EQ(ValueOf(From(kDesk2, IssueRequest("02")), "ResultCode"), "500");

  // Plugged in later: the next request opens it, without a restart.
  EncoderSim two(dir, "two", later);
  ASSERT_TRUE(two.Ready());
  ASSERT_TRUE(two.Command("blank"));
  EXPECT_EQ(ValueOf(From(kDesk2, IssueRequest("02")), "ResultCode"), "200");
  EXPECT_EQ(two.Received().size(), 1u);
  Stop();

  const auto log = Log();
  EXPECT_TRUE(Contains(log, "编码器2: 串口打开失败 ReturnValue=-1"));
  EXPECT_TRUE(Contains(log, "编码器2: 写卡失败, ReturnValue=0"));
  EXPECT_TRUE(Contains(log, "编码器2: 房间(02)发卡失败"));
  EXPECT_TRUE(Contains(log, "编码器2: 串口打开成功" + later));
  EXPECT_TRUE(Contains(log, "编码器2: 房间(02)发卡成功"));
  // Said once on stderr, not at every retry; and that it is back.
  const std::string err = quarvel->Err();
  const std::string failed = "编码器2 的串口 " + later + " 无法打开";
  EXPECT_EQ(err.find(failed), err.rfind(failed)) << err;
  EXPECT_NE(err.find("编码器2 的串口 " + later + " 已重新打开"), std::string::npos) << err;
}

// The only encoder unplugged and plugged in again (a new terminal behind the
// same configured name) while nothing used it: the PMS's first key after it is made.
TEST_F(LockServer, FirstKeyAfterTheOnlyEncoderIsPluggedInAgainIsMade) {
  auto one = std::make_unique<EncoderSim>(dir, "one");
  ASSERT_TRUE(one->Ready());
  ASSERT_TRUE(one->Command("blank"));
  const std::string link = one->Link();
  WriteOptions(link, "", "");
  Start();
  EXPECT_EQ(ValueOf(From(kDesk1, IssueRequest("01")), "ResultCode"), "200");

  one->Process().Send("quit");
  ASSERT_EQ(one->Process().Wait(5s), 0);
  one = std::make_unique<EncoderSim>(dir, "one-again", link);
  ASSERT_TRUE(one->Ready());
  ASSERT_TRUE(one->Command("blank"));
  std::this_thread::sleep_for(2s);
  const std::string answer = From(kDesk1, IssueRequest("01"));
  EXPECT_EQ(ValueOf(answer, "ResultCode"), "200") << answer;
  EXPECT_EQ(one->Received().size(), 1u);
  Stop();
  EXPECT_NE(quarvel->Err().find("串口 " + link + " 已重新打开"), std::string::npos) << quarvel->Err();
}

TEST_F(LockServer, DeviceServerThatGoesAwayAndComesBackServesAgain) {
  EncoderSim one(dir, "one");
  // Held until the end, so that the device server comes back on its port and nobody else takes it.
  const ReservedPort reserved;
  auto three = std::make_unique<EncoderSim>(dir, "three", OverTcp{reserved.Port()});
  ASSERT_TRUE(one.Ready());
  ASSERT_TRUE(three->Ready());
  ASSERT_TRUE(three->Command("blank"));
  const std::string link = three->Link();
  const int serverPort = three->TcpPort();
  WriteOptions(one.Link(), "", std::string("[Encoder2]\r\nPortName=") + link + "\r\nWorkstations=" + kDesk3 + "\r\n");
  Start();
  EXPECT_EQ(ValueOf(From(kDesk3, IssueRequest("03")), "ResultCode"), "200");

  three->Process().Signal(SIGTERM);
  EXPECT_EQ(three->Process().Wait(5s), 0);
  three.reset();
  EXPECT_EQ(ValueOf(From(kDesk3, IssueRequest("03")), "ResultCode"), "500");

  three = std::make_unique<EncoderSim>(dir, "three-again", OverTcp{serverPort});
  ASSERT_TRUE(three->Ready());
  ASSERT_TRUE(three->Command("blank"));
  EXPECT_EQ(ValueOf(From(kDesk3, IssueRequest("03")), "ResultCode"), "200");
  Stop();
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "编码器2: 写卡失败, ReturnValue=0"));
}

TEST_F(LockServer, EachReaderReportsToItsOwnPmsClient) {
  EncoderSim one(dir, "one"), two(dir, "two");
  ASSERT_TRUE(one.Ready());
  ASSERT_TRUE(two.Ready());
  NotificationSink front, back;
  // Encoder 2 inherits AutoReadDoorCard and PmsServer from encoder 1 and names its own port.
  WriteOptions(one.Link(), "AutoReadDoorCard=1\r\nPmsServerPort=" + std::to_string(front.Port()) + "\r\n",
               "[Encoder2]\r\nPortName=" + two.Link() + "\r\nPmsServerPort=" + std::to_string(back.Port()) + "\r\n");
  Start();
  ASSERT_TRUE(one.Command("card 00 00 07"));
  ASSERT_TRUE(front.WaitForCount(1, 10s));
  ASSERT_TRUE(two.Command("card 12 34 56"));
  ASSERT_TRUE(back.WaitForCount(1, 10s));
  std::this_thread::sleep_for(1s);  // a cross report would have come by now
  Stop();
  EXPECT_EQ(front.Messages(), std::vector<std::string>{"<HoxaRequest><DoorCardNo>7</DoorCardNo></HoxaRequest>"});
  EXPECT_EQ(back.Messages(), std::vector<std::string>{"<HoxaRequest><DoorCardNo>156</DoorCardNo></HoxaRequest>"});
  const auto log = Log();
  EXPECT_TRUE(Contains(log, "编码器2: 发送读卡信息给pms:<HoxaRequest><DoorCardNo>156</DoorCardNo></HoxaRequest>"));
}

// An encoder that answers after 1 s: the first card's answer comes while the
// next card's frame is out, and must not pass for it (the encoder answered the
// second card 0x27). A serial encoder and a device server's, side by side.
TEST_F(LockServer, LateAnswerNeverPassesForTheNextCard) {
  EncoderSim one(dir, "one"), two(dir, "two", OverTcp{});
  for (EncoderSim* sim : {&one, &two}) {
    ASSERT_TRUE(sim->Ready()) << sim->Process().Err();
    ASSERT_TRUE(sim->Command("delay 1000"));
    ASSERT_TRUE(sim->Command("blank"));
  }
  WriteOptions(one.Link(), "", "[Encoder2]\r\nPortName=" + two.Link() + "\r\nWorkstations=" + kDesk2 + "\r\n");
  Start();
  std::vector<std::thread> desks;
  for (auto [desk, sim] : {std::pair{kDesk1, &one}, std::pair{kDesk2, &two}})
    desks.emplace_back([&, desk = desk, sim = sim] {
      EXPECT_EQ(ValueOf(From(desk, IssueRequest("03")), "ResultCode"), "500") << desk;
      EXPECT_TRUE(sim->Command("foreign"));
      std::this_thread::sleep_for(100ms);
      const std::string second = From(desk, IssueRequest("04"));
      EXPECT_EQ(ValueOf(second, "ResultCode"), "500") << desk << ": " << second;
      EXPECT_EQ(ValueOf(second, "CardNo"), "0") << desk << ": " << second;
    });
  for (auto& t : desks) t.join();
  Stop();
  for (const auto& entry : Log()) EXPECT_EQ(entry.find("写卡成功"), std::string::npos) << entry;
}

}  // namespace
