// The key link with real parts: quarvel --headless on encoder-sim, the PMS side
// on loopback (a test fixture, and pms-send --fias-listen), Client.db on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "EncoderSimFixture.h"
#include "FakeFiasPms.h"
#include "LogCapture.h"
#include "Ports.h"
#include "TempDir.h"
#include "TextCodec.h"

namespace {

using namespace std::chrono_literals;
using Records = std::vector<std::string>;

const Records kLinkStart = {
    "LD|DA<date>|TI<time>|V#1.0|IFDL|",
    "LR|RIKR|FLKCKTRNWSGDDTG#GNDATI|",
    "LR|RIKD|FLKCRNWSG#DATI|",
    "LR|RIKZ|FLASCTKCWSRNGNGDDTG#DATI|",
    "LR|RIKA|FLASCTKCWSG#DATI|",
    "LA|DA<date>|TI<time>|",
};

std::string LogOf(const TempDir& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    if (entry.path().extension() == ".LOG") all += ReadAll(entry.path().string());
  return all;
}

// One value of Client.db, as text.
std::string Query(const TempDir& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(dir.File("Client.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      value = text != nullptr ? text : "<null>";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

// The guest card blocks written to the encoder, as the frames carry them (block byte i at frame byte i + 2).
std::vector<Bytes> BlocksWritten(const EncoderSim& sim) {
  std::vector<Bytes> blocks;
  for (const Bytes& frame : sim.Received())
    if (frame.size() == 30 && frame[1] == 0x33) blocks.emplace_back(frame.begin() + 2, frame.begin() + 20);
  return blocks;
}

class FiasLink : public ::testing::Test {
 protected:
  // quarvel on a blank card on encoder-sim, linked to `pms` (or to `port`); [FiasLink] gets `extra` too.
  void Start(const std::string& extra = "", const std::string& doorlock = "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n",
             int port = 0) {
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Command("blank"));
    WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0"
                                         "\r\n[DoorlockOption]\r\nPortName=" + sim.Link() +
                                         "\r\nCurrentCardNo=0\r\n" + doorlock + "[FiasLink]\r\nHost=127.0.0.1\r\nPort=" +
                                         std::to_string(port != 0 ? port : pms.Port()) + "\r\n" + extra);
    ChildProcess init({QUARVEL_BIN, "--init-db", "--home", dir.Folder()}, dir.File("init.out"), dir.File("init.err"));
    ASSERT_EQ(init.Wait(20s), 0);
    quarvel = std::make_unique<ChildProcess>(std::vector<std::string>{QUARVEL_BIN, "--headless", "--home", dir.Folder()},
                                             dir.File("quarvel.out"), dir.File("quarvel.err"));
  }
  // The PMS side starts the link: LS, the lock's description, our LA.
  void LinkStart() {
    ASSERT_TRUE(pms.Accept(10s)) << quarvel->Err();
    pms.Send("LS|DA201214|TI121114|");
    EXPECT_EQ(pms.ReceiveMany(kLinkStart.size()), kLinkStart);
    pms.Send("LA|DA201214|TI121115|");
  }
  std::string Ask(const std::string& record) {
    pms.Send(record);
    return FakeFiasPms::Normal(pms.Receive(15s).value_or("<no answer>"));
  }
  std::vector<std::string> Log() const { return LogEntries(LogOf(dir)); }
  bool Logged(const std::string& text) const {
    const auto entries = Log();
    return std::find(entries.begin(), entries.end(), text) != entries.end();
  }

  TempDir dir;
  EncoderSim sim{dir, "encoder"};
  FakeFiasPms pms;
  std::unique_ptr<ChildProcess> quarvel;
};

TEST_F(FiasLink, LinkStartNewKeyDuplicateDeleteAndRead) {
  Start();
  LinkStart();

  const std::string kr = "KR|K#1|KC1|KTN|RN206|WS1|DA201214|DT11:30|G#16400|GN张三|GA201215|GD261216|TI131253|KO|";
  EXPECT_EQ(Ask(kr), "KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|G#16400|DA<date>|TI<time>|");
  EXPECT_TRUE(Logged("FIAS收到: " + kr));
  EXPECT_TRUE(Logged("房间(206)发卡成功"));
  auto blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 1u);
  // Building 00, floor 02, room 06; valid until GD at DT.
  EXPECT_EQ(blocks[0][1], 0x02);
  EXPECT_EQ(blocks[0][2], 0x06);
  EXPECT_EQ(Bytes(blocks[0].begin() + 8, blocks[0].begin() + 13), FromHex("26 12 16 11 30"));
  EXPECT_EQ(Query(dir, "select GuestName from T_IssueCardRecord where CardNo='1'"), "张三");

  // The stay's first card was cut earlier: a duplicate carries that check-in, not now.
  Query(dir, "update T_Room set LastCheckInTime='2024-05-01 14:00:00.000' where RoomNo='000206'");
  EXPECT_EQ(Ask("KR|KC1|KTD|RN206|WS2|GD261216|G#16400|GN张三|"),
            "KA|ASOK|CTKey made on encoder 1, card 2|KC1|WS2|G#16400|DA<date>|TI<time>|");
  blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Bytes(blocks[1].begin() + 3, blocks[1].begin() + 8), FromHex("24 05 01 14 00"));
  // No DT: the CheckOutTime setting (12:00).
  EXPECT_EQ(Bytes(blocks[1].begin() + 8, blocks[1].begin() + 13), FromHex("26 12 16 12 00"));
  EXPECT_EQ(Query(dir, "select IsCopy || ' ' || LastCheckInTime from T_IssueCardRecord where CardNo='2'"),
            "1 2024-05-01 14:00:00.000");

  EXPECT_EQ(Ask("KD|KC1|RN206|WS1|G#16400|DA201216|TI110000|"),
            "KA|ASOK|CTKey deleted|KC1|WS1|G#16400|DA<date>|TI<time>|");
  EXPECT_EQ(BlocksWritten(sim).size(), 2u);  // nothing exchanged

  // The card on the encoder is the duplicate: the record store knows its stay.
  EXPECT_EQ(Ask("KZ|KC1|WS3|"),
            "KZ|ASOK|CT2|KC1|WS3|RN206|GN张三|GD261216|DT12:00|G#16400|DA<date>|TI<time>|");
  EXPECT_EQ(quarvel->Err().find("FIAS链路：已连通"), quarvel->Err().rfind("FIAS链路：已连通")) << quarvel->Err();
  EXPECT_NE(quarvel->Err().find("quarvel: FIAS链路：已连通 127.0.0.1:"), std::string::npos) << quarvel->Err();

  quarvel->Signal(SIGTERM);
  EXPECT_EQ(quarvel->Wait(15s), 0);
  EXPECT_TRUE(Logged("FIAS链路：已停止"));
}

TEST_F(FiasLink, RefusalsAndEncoderOutcomesTellTheClerkWhatToDo) {
  Start("RoomMap=rooms.csv\r\n");
  WriteAll(dir.File("rooms.csv"), "A12;1;3;12\n");
  LinkStart();
  struct Case {
    std::string command;  // for encoder-sim first, if any
    std::string request, answer;
  };
  const std::vector<Case> refused = {
      {"", "KR|KC9|KTN|RN206|WS1|GD261216|", "KA|ASUR|CTUnknown encoder 9|KC9|WS1|DA<date>|TI<time>|"},
      {"", "KR|KTN|RN206|WS1|GD261216|", "KA|ASUR|CTNo encoder (KC) in the request|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN12A|WS1|GD261216|G#7|",
       "KA|ASUR|CTRoom '12A' is not in the room map|KC1|WS1|G#7|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTO|RN206|WS1|GD261216|", "KA|ASUR|CTOne-shot keys are not supported|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTX|RN206|WS1|GD261216|", "KA|ASUR|CTKey type 'X' is not known|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GD261341|",
       "KA|ASUR|CTDeparture GD/DT is not YYMMDD/HH:MM|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GD261216|DT1200|",
       "KA|ASUR|CTDeparture GD/DT is not YYMMDD/HH:MM|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KZ|KC9|WS1|", "KZ|ASUR|CTUnknown encoder 9|KC9|WS1|DA<date>|TI<time>|"},
  };
  for (const Case& c : refused) EXPECT_EQ(Ask(c.request), c.answer) << c.request;
  EXPECT_TRUE(sim.Received().empty());  // refused without an exchange

  const std::vector<Case> outcomes = {
      {"remove", "KR|KC1|KTN|RNA12|WS1|GD261216|", "KA|ASRY|CTNo card on encoder 1: insert one|KC1|WS1|DA<date>|TI<time>|"},
      {"foreign", "KR|KC1|KTN|RN206|WS1|GD261216|",
       "KA|ASRY|CTCard of another system on encoder 1|KC1|WS1|DA<date>|TI<time>|"},
      {"silent", "KR|KC1|KTN|RN206|WS1|GD261216|",
       "KA|ASRY|CTEncoder 1 does not answer: check it|KC1|WS1|DA<date>|TI<time>|"},
      {"remove", "KZ|KC1|WS4|", "KZ|ASRY|CTNo card read on encoder 1|KC1|WS4|DA<date>|TI<time>|"},
  };
  for (const Case& c : outcomes) {
    ASSERT_TRUE(sim.Command(c.command));
    EXPECT_EQ(Ask(c.request), c.answer) << c.command;
  }
  // The mapped room reached the encoder as the map says: building 1 and floor 3, room 12.
  const auto blocks = BlocksWritten(sim);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0][1], 0x13);
  EXPECT_EQ(blocks[0][2], 0x12);
  EXPECT_TRUE(Logged("房间(A12)发卡失败"));
}

TEST_F(FiasLink, RecordsSplitAndJoinedAcrossReadsAndAChineseNameInGbk) {
  Start("Encoding=GBK\r\n");
  ASSERT_TRUE(pms.Accept(10s));
  // Noise before the first frame, then LS a few bytes at a time.
  const std::string ls = "noise\x02LS|DA201214|TI121114|\x03";
  for (std::size_t i = 0; i < ls.size(); i += 4) {
    pms.SendRaw(ls.substr(i, 4));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pms.ReceiveMany(kLinkStart.size()), kLinkStart);
  // Our LA and a key request in one write; the name in GBK, whose second
  // byte of 张 (D5 C5) and others must not be taken for separators.
  const std::string name = "张三丰";
  pms.SendRaw("\x02LA|DA201214|TI121115|\x03\x02" + Utf8ToGbk("KR|KC1|KTN|RN305|WS1|GD261216|GN" + name + "|G#9|") + "\x03");
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(15s).value_or("")),
            "KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|G#9|DA<date>|TI<time>|");
  EXPECT_EQ(Query(dir, "select GuestName from T_IssueCardRecord where RoomNo='000305'"), name);
  EXPECT_EQ(Query(dir, "select RegisterId from T_IssueCardRecord where RoomNo='000305'"), "9");
  // Read back, the name goes out in GBK too.
  pms.Send("KZ|KC1|WS1|");
  EXPECT_EQ(FakeFiasPms::Normal(GbkToUtf8(pms.Receive(15s).value_or(""))),
            "KZ|ASOK|CT1|KC1|WS1|RN305|GN" + name + "|GD261216|DT12:00|G#9|DA<date>|TI<time>|");
  const auto entries = Log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "FIAS丢弃帧外字节(5): noise"), 1);
}

TEST_F(FiasLink, LinkDroppedEndedOrSilentIsMadeAgain) {
  Start("AliveSeconds=1\r\nAliveTimeoutSeconds=2\r\n");
  LinkStart();
  // The PMS side goes away: the lock connects again and the link starts anew.
  pms.Close();
  LinkStart();
  EXPECT_EQ(Ask("KD|KC1|RN206|WS1|"), "KA|ASOK|CTKey deleted|KC1|WS1|DA<date>|TI<time>|");
  // A quiet link is checked with LS; answered, it stays.
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  pms.Send("LA|DA201214|TI121120|");
  // Not answered, it is given up and made again.
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  LinkStart();
  // LE ends the link: the lock connects again.
  pms.Send("LE|DA201214|TI121130|");
  LinkStart();
  const std::string err = quarvel->Err();
  EXPECT_NE(err.find("FIAS链路：已断开（PMS closed the connection），重连中"), std::string::npos) << err;
  EXPECT_NE(err.find("FIAS链路：已断开（no answer to the alive check），重连中"), std::string::npos) << err;
  EXPECT_NE(err.find("FIAS链路：已断开（PMS ended the link (LE)），重连中"), std::string::npos) << err;
  EXPECT_EQ(Ask("KD|KC1|RN206|WS1|"), "KA|ASOK|CTKey deleted|KC1|WS1|DA<date>|TI<time>|");
}

TEST_F(FiasLink, APmsSideNotYetListeningIsTriedAgainWithAGrowingPauseAndSaidOnce) {
  const ReservedPort reserved;  // refused until the PMS side comes up there (see Ports.h)
  const int port = reserved.Port();
  Start("", "", port);
  // Refused at 0 s, 1 s, 3 s, 7 s: by 4 s the pause has grown to 4 s.
  ASSERT_TRUE(quarvel->WaitForOutput("FIAS链路：已断开（Connection refused），重连中", 10s, true)) << quarvel->Err();
  std::this_thread::sleep_for(4s);
  FakeFiasPms late(port);
  ASSERT_TRUE(late.Accept(10s)) << quarvel->Err();
  late.Send("LS|DA201214|TI121114|");
  EXPECT_EQ(late.ReceiveMany(kLinkStart.size()), kLinkStart);
  const std::string err = quarvel->Err();
  EXPECT_EQ(err.find("Connection refused"), err.rfind("Connection refused")) << err;  // said once
  EXPECT_EQ(err.find("正在连接"), err.rfind("正在连接")) << err;
}

TEST_F(FiasLink, ARequestForABusyEncoderWaitsUpToTheBoundThenIsAnsweredBusy) {
  Start("BusyWaitSeconds=0\r\n");
  LinkStart();
  // Both at once: one holds the encoder for its exchange, the other may not wait.
  pms.SendRaw("\x02KR|KC1|KTN|RN206|WS1|GD261216|\x03\x02KR|KC1|KTN|RN207|WS2|GD261216|\x03");
  auto answers = pms.ReceiveMany(2);
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].rfind("KA|ASBY|CTEncoder 1 busy: try again|KC1|WS", 0), 0u) << answers[0];
  EXPECT_EQ(answers[1].rfind("KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS", 0), 0u) << answers[1];
  EXPECT_EQ(BlocksWritten(sim).size(), 1u);
}

TEST_F(FiasLink, SeveralRequestsForOneEncoderWaitTheirTurnWithinTheBound) {
  Start();
  LinkStart();
  pms.SendRaw("\x02KR|KC1|KTN|RN206|WS1|GD261216|\x03\x02KR|KC1|KTN|RN207|WS2|GD261216|\x03\x02KZ|KC1|WS3|\x03");
  auto answers = pms.ReceiveMany(3, 30s);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_NE(a.find("|ASOK|"), std::string::npos) << a;
  EXPECT_EQ(BlocksWritten(sim).size(), 2u);
}

TEST_F(FiasLink, KcNamesTheEncoderAndAnUnknownOneIsAnsweredAtOnce) {
  EncoderSim second(dir, "encoder2");
  ASSERT_TRUE(second.Ready());
  ASSERT_TRUE(second.Command("blank"));
  Start("[Encoder2]\r\nPortName=" + second.Link() + "\r\n");
  LinkStart();
  pms.SendRaw("\x02KR|KC1|KTN|RN206|WS1|GD261216|\x03\x02KR|KC2|KTN|RN207|WS2|GD261216|\x03"
              "\x02KR|KC3|KTN|RN208|WS3|GD261216|\x03");
  const auto answers = pms.ReceiveMany(3, 30s);
  ASSERT_EQ(answers.size(), 3u);
  // Without an exchange, ahead of the two that have one.
  EXPECT_EQ(answers[0], "KA|ASUR|CTUnknown encoder 3|KC3|WS3|DA<date>|TI<time>|");
  for (const auto& a : {answers[1], answers[2]}) {
    const bool first = a.find("|KC1|WS1|") != std::string::npos;
    EXPECT_EQ(a.rfind(std::string("KA|ASOK|CTKey made on encoder ") + (first ? "1" : "2") + ", card ", 0), 0u) << a;
  }
  // Each card on its own encoder: room 06 on the first, 07 on the second.
  const auto one = BlocksWritten(sim), two = BlocksWritten(second);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0][2], 0x06);
  EXPECT_EQ(two[0][2], 0x07);
  EXPECT_TRUE(Logged("编码器2: 房间(207)发卡成功"));
  EXPECT_TRUE(Logged("编码器1: 房间(206)发卡成功"));
}

// The PMS side as an operator or a demo runs it: pms-send --fias-listen.
TEST(FiasPmsSend, PlaysThePmsSideOfARealExchange) {
  TempDir dir;
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("blank"));
  ChildProcess send({PMS_SEND_BIN, "--fias-listen", "0", "KR|KC1|KTN|RN206|WS1|GD261216|G#1|GN|",
                     "KZ|KC1|WS1|", "KD|KC1|RN206|WS1|G#1|"},
                    dir.File("send.out"), dir.File("send.err"));
  ASSERT_TRUE(send.WaitForOutput("pms-send: listening on port", 5s, true));
  const std::string said = send.Err();
  const int port = std::atoi(said.c_str() + said.find("listening on port ") + 18);
  WriteAll(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0"
                                       "\r\n[DoorlockOption]\r\nPortName=" + sim.Link() +
                                       "\r\nCurrentCardNo=0\r\n[FiasLink]\r\nHost=127.0.0.1\r\nPort=" +
                                       std::to_string(port) + "\r\n");
  ChildProcess quarvel({QUARVEL_BIN, "--headless", "--home", dir.Folder()}, dir.File("q.out"), dir.File("q.err"));
  ASSERT_EQ(send.Wait(30s), 0) << send.Err();
  Records out;
  for (const auto& line : Lines(send.Out())) out.push_back(FakeFiasPms::Normal(line));
  Records expected = kLinkStart;
  expected.insert(expected.end(), {"KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|G#1|DA<date>|TI<time>|",
                                   "KZ|ASOK|CT1|KC1|WS1|DA<date>|TI<time>|",
                                   "KA|ASOK|CTKey deleted|KC1|WS1|G#1|DA<date>|TI<time>|"});
  EXPECT_EQ(out, expected) << send.Err();
  EXPECT_NE(send.Err().find("sent: LS|DA"), std::string::npos);
}

}  // namespace
