// The key link with real parts: quarvel --headless on encoder-sim, the PMS side
// on loopback (a test fixture, and pms-send --fias-listen), Client.db on disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "PmsConnection.h"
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
    "LR|RIKR|FLKCKTRNWSGAGDDTG#GNK#DATIKOSI|",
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
  void LinkStart(bool accept = true) {
    if (accept) {
      ASSERT_TRUE(pms.Accept(10s)) << quarvel->Err();
    }
    pms.Send("LS|DA201214|TI121114|");
    EXPECT_EQ(pms.ReceiveMany(kLinkStart.size()), kLinkStart);
    pms.Send("LA|DA201214|TI121115|");
  }
  std::string Ask(const std::string& record) { return FakeFiasPms::Normal(AskRaw(record)); }
  // With the answer's DA and TI as they came.
  std::string AskRaw(const std::string& record) {
    pms.Send(record);
    return pms.Receive(15s).value_or("<no answer>");
  }
  std::vector<std::string> Log() const { return LogEntries(LogOf(dir)); }
  // The key link's part of quarvelctl status --json once its state is `word`; null when it never is.
  nlohmann::json LinkStatus(const std::string& word) const {
    for (const auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      ChildProcess ctl({QUARVELCTL_BIN, "--home", dir.Folder(), "status", "--json"}, dir.File("ctl.out"),
                       dir.File("ctl.err"));
      ctl.CloseInput();
      if (ctl.Wait(20s) == 0) {
        const nlohmann::json status = nlohmann::json::parse(ctl.Out(), nullptr, false);
        if (status.is_object() && status.contains("fias") && status["fias"].value("state", "") == word)
          return status["fias"];
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  bool Logged(const std::string& text) const {
    const auto entries = Log();
    return std::find(entries.begin(), entries.end(), text) != entries.end();
  }

  TempDir dir;
  EncoderSim sim{dir, "encoder"};
  FakeFiasPms pms;
  std::unique_ptr<ChildProcess> quarvel;
};

// Today as a key record's date (YYMMDD), in local time as quarvel reads it.
std::string Today(int days = 0) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm local{};
  localtime_r(&t, &local);
  char text[8];
  std::strftime(text, sizeof text, "%y%m%d", &local);
  return text;
}

TEST_F(FiasLink, LinkStartNewKeyDuplicateDeleteAndRead) {
  Start();
  LinkStart();

  // The answer carries the request's DA and TI: a PMS without request ids pairs them so.
  const std::string kr = "KR|K#1|KC1|KTN|RN206|WS1|DA201214|DT11:30|G#16400|GN张三|GA201215|GD301216|TI131253|KO|";
  EXPECT_EQ(AskRaw(kr), "KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|G#16400|DA201214|TI131253|");
  EXPECT_TRUE(Logged("FIAS收到: " + kr));
  EXPECT_TRUE(Logged("房间(206)发卡成功"));
  auto blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 1u);
  // Building 00, floor 02, room 06; valid until GD at DT.
  EXPECT_EQ(blocks[0][1], 0x02);
  EXPECT_EQ(blocks[0][2], 0x06);
  EXPECT_EQ(Bytes(blocks[0].begin() + 8, blocks[0].begin() + 13), FromHex("30 12 16 11 30"));
  EXPECT_EQ(Query(dir, "select GuestName from T_IssueCardRecord where CardNo='1'"), "张三");

  // The stay's first card was cut earlier: a duplicate carries that check-in, not now.
  Query(dir, "update T_Room set LastCheckInTime='2024-05-01 14:00:00.000' where RoomNo='000206'");
  Query(dir, "update T_CardKey set CheckInTime='2024-05-01 14:00:00.000' where RoomNo='000206'");
  EXPECT_EQ(Ask("KR|KC1|KTD|RN206|WS2|GD301216|G#16400|GN张三|"),
            "KA|ASOK|CTKey made on encoder 1, card 2|KC1|WS2|G#16400|DA<date>|TI<time>|");
  blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Bytes(blocks[1].begin() + 3, blocks[1].begin() + 8), FromHex("24 05 01 14 00"));
  // No DT: the CheckOutTime setting (12:00).
  EXPECT_EQ(Bytes(blocks[1].begin() + 8, blocks[1].begin() + 13), FromHex("30 12 16 12 00"));
  EXPECT_EQ(Query(dir, "select IsCopy || ' ' || LastCheckInTime from T_IssueCardRecord where CardNo='2'"),
            "1 2024-05-01 14:00:00.000");

  // Nothing can be deleted: the clerk is told when the key ends.
  EXPECT_EQ(AskRaw("KD|KC1|RN206|WS1|G#16400|DA201216|TI110000|"),
            "KA|ASOK|CTNot deleted: ends at check-out/new key|KC1|WS1|G#16400|DA201216|TI110000|");
  EXPECT_EQ(BlocksWritten(sim).size(), 2u);  // nothing exchanged

  // The card on the encoder is the duplicate: the record store knows its stay.
  EXPECT_EQ(AskRaw("KZ|KC1|WS3|DA201216|TI110005|"),
            "KZ|ASOK|CT2|KC1|WS3|RN206|GN张三|GD301216|DT12:00|G#16400|DA201216|TI110005|");
  // The G# is the card's stay, whatever the request named: never another reservation's.
  EXPECT_EQ(Ask("KZ|KC1|WS3|G#R999|"), "KZ|ASOK|CT2|KC1|WS3|RN206|GN张三|GD301216|DT12:00|G#16400|DA<date>|TI<time>|");
  // Card numbers repeat, serials do not: another valid key of number 2 (serial
  // 000101, room 305, Bob) leaves the card's own key named.
  Query(dir, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CheckOutTime, GuestName, OpratingTime) "
             "values ('B1', '2', '000305', '2030-12-20 12:00:00.000', 'Bob', '2026-01-01 09:00:00.000')");
  Query(dir, "insert into T_CardKey(Serial, RoomNo, RegisterId, GuestName, CheckOutTime, Confirmed, OpratingTime) "
             "values ('000101', '000305', 'B1', 'Bob', '2030-12-20 12:00:00.000', 1, '2026-01-01 09:00:00.000')");
  EXPECT_EQ(Ask("KZ|KC1|WS3|"), "KZ|ASOK|CT2|KC1|WS3|RN206|GN张三|GD301216|DT12:00|G#16400|DA<date>|TI<time>|");
  ASSERT_TRUE(sim.Command("card 00 01 01"));
  EXPECT_EQ(Ask("KZ|KC1|WS3|"), "KZ|ASOK|CT2|KC1|WS3|RN305|GNBob|GD301220|DT12:00|G#B1|DA<date>|TI<time>|");
  // A blank card reads as number 0, the number a failed write is stored with: no stay.
  Query(dir, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CheckOutTime, GuestName, OpratingTime) "
             "values ('F1', '0', '000305', '2030-12-20 12:00:00.000', 'Bob', '2026-01-01 09:00:00.000')");
  ASSERT_TRUE(sim.Command("blank"));
  EXPECT_EQ(Ask("KZ|KC1|WS3|G#R999|"), "KZ|ASOK|CTBlank card|KC1|WS3|DA<date>|TI<time>|");
  EXPECT_EQ(quarvel->Err().find("FIAS链路：已连通"), quarvel->Err().rfind("FIAS链路：已连通")) << quarvel->Err();
  EXPECT_NE(quarvel->Err().find("quarvel: FIAS链路：已连通 127.0.0.1:"), std::string::npos) << quarvel->Err();

  // The state as a word, with its reason and since-time, for scripts.
  const nlohmann::json alive = LinkStatus("alive");
  ASSERT_TRUE(alive.is_object());
  EXPECT_EQ(alive.value("peer", ""), "127.0.0.1:" + std::to_string(pms.Port()));
  EXPECT_EQ(alive.value("reason", "?"), "");
  EXPECT_EQ(alive.value("since", "").size(), 19u) << alive;  // yyyy-mm-dd hh:nn:ss
  ChildProcess text({QUARVELCTL_BIN, "--home", dir.Folder(), "status"}, dir.File("ctl.out"), dir.File("ctl.err"));
  text.CloseInput();
  ASSERT_EQ(text.Wait(20s), 0);
  EXPECT_NE(text.Out().find("FIAS link: 127.0.0.1:" + std::to_string(pms.Port()) + ", alive since " +
                            alive.value("since", "")),
            std::string::npos)
      << text.Out();
  pms.Send("LE|DA201214|TI121130|");
  EXPECT_TRUE(LinkStatus("ended").is_object());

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
      {"", "KR|KC9|KTN|RN206|WS1|GD301216|", "KA|ASUR|CTUnknown encoder 9|KC9|WS1|DA<date>|TI<time>|"},
      {"", "KR|KTN|RN206|WS1|GD301216|", "KA|ASUR|CTNo encoder (KC) in the request|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN12A|WS1|GD301216|G#7|",
       "KA|ASUR|CTRoom '12A' is not in the room map|KC1|WS1|G#7|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTO|RN206|WS1|GD301216|", "KA|ASUR|CTOne-shot keys are not supported|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTX|RN206|WS1|GD301216|", "KA|ASUR|CTKey type 'X' is not known|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GD301341|",
       "KA|ASUR|CTDeparture GD/DT is not YYMMDD/HH:MM|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GD301216|DT1200|",
       "KA|ASUR|CTDeparture GD/DT is not YYMMDD/HH:MM|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KZ|KC9|WS1|", "KZ|ASUR|CTUnknown encoder 9|KC9|WS1|DA<date>|TI<time>|"},
      // A key for a stay that is over opens no door.
      {"", "KR|KC1|KTN|RN206|WS1|GD" + Today(-1) + "|", "KA|ASUR|CTDeparture GD/DT has passed|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GD200101|", "KA|ASUR|CTDeparture GD/DT has passed|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GD" + Today() + "|DT00:00|",
       "KA|ASUR|CTDeparture GD/DT has passed|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GA3012|GD301216|", "KA|ASUR|CTArrival GA is not YYMMDD|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206|WS1|GA301217|GD301216|",
       "KA|ASUR|CTArrival GA is not before departure|KC1|WS1|DA<date>|TI<time>|"},
      // One key per request: the PMS sends a KR for each.
      {"", "KR|K#2|KC1|KTN|RN206|WS1|GD301216|", "KA|ASUR|CTOne key per request (K# 1)|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN0|WS1|GD301216|", "KA|ASUR|CTRoom '0' is not in the room map|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN00|WS1|GD301216|", "KA|ASUR|CTRoom '00' is not in the room map|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KD|KC1|WS1|G#5|", "KA|ASUR|CTNo room (RN) in the request|KC1|WS1|G#5|DA<date>|TI<time>|"},
      {"", "KD|WS1|", "KA|ASUR|CTNo room (RN) in the request|WS1|DA<date>|TI<time>|"},
      // Key records that do not read are answered with what could be read of them.
      {"", "KD|KC1|WS1||", "KA|ASUR|CTUnreadable: empty field|KC1|WS1|DA<date>|TI<time>|"},
      {"", "KD|KC1|W|", "KA|ASUR|CTUnreadable: field 'W' has no id|KC1|DA<date>|TI<time>|"},
      {"", "KR|KC1|KTN|RN206\r\n|WS1|GD301216|G#8|",
       "KA|ASUR|CTUnreadable: control character|KC1|WS1|G#8|DA<date>|TI<time>|"},
      {"", "KZ|KC1|\r\nWS2|", "KZ|ASUR|CTUnreadable: control character|KC1|DA<date>|TI<time>|"},
  };
  for (const Case& c : refused) EXPECT_EQ(Ask(c.request), c.answer) << c.request;
  // A name that holds CR LF and a stamped text stays inside its one log line; so does NUL.
  const std::string forged("KR|KC1|KTN|RN206|WS1|GD301216|GNx\r\n2026-12-16 22:31:00 房间(999)发卡成功\0|", 80);
  EXPECT_EQ(Ask(forged), "KA|ASUR|CTUnreadable: control character|KC1|WS1|DA<date>|TI<time>|");
  EXPECT_FALSE(Logged("房间(999)发卡成功"));
  EXPECT_TRUE(Logged("FIAS收到: KR|KC1|KTN|RN206|WS1|GD301216|GNx\\r\\n2026-12-16 22:31:00 房间(999)发卡成功\\x00|"));
  EXPECT_TRUE(sim.Received().empty());  // refused without an exchange
  EXPECT_NE(ReadAll(dir.File("Option.ini")).find("CurrentCardNo=0\r\n"), std::string::npos);  // no serial used

  const std::vector<Case> outcomes = {
      {"remove", "KR|KC1|KTN|RNA12|WS1|GD301216|", "KA|ASRY|CTNo card on encoder 1: insert one|KC1|WS1|DA<date>|TI<time>|"},
      {"foreign", "KR|KC1|KTN|RN206|WS1|GD301216|",
       "KA|ASRY|CTCard of another system on encoder 1|KC1|WS1|DA<date>|TI<time>|"},
      // Without the encoder's answer the card may still have been written: read it before another key.
      {"silent", "KR|KC1|KTN|RN206|WS1|GD301216|",
       "KA|ASRY|CTCard may be written: read it (KZ) first|KC1|WS1|DA<date>|TI<time>|"},
      {"late 1300", "KR|KC1|KTN|RN206|WS1|GD301216|",
       "KA|ASRY|CTCard may be written: read it (KZ) first|KC1|WS1|DA<date>|TI<time>|"},
      {"remove", "KZ|KC1|WS4|G#R9|", "KZ|ASRY|CTNo card read on encoder 1|KC1|WS4|DA<date>|TI<time>|"},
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
  pms.SendRaw("\x02LA|DA201214|TI121115|\x03\x02" + Utf8ToGbk("KR|KC1|KTN|RN305|WS1|GD301216|GN" + name + "|G#9|") + "\x03");
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(15s).value_or("")),
            "KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|G#9|DA<date>|TI<time>|");
  EXPECT_EQ(Query(dir, "select GuestName from T_IssueCardRecord where RoomNo='000305'"), name);
  EXPECT_EQ(Query(dir, "select RegisterId from T_IssueCardRecord where RoomNo='000305'"), "9");
  // Read back, the name goes out in GBK too.
  pms.Send("KZ|KC1|WS1|");
  EXPECT_EQ(FakeFiasPms::Normal(GbkToUtf8(pms.Receive(15s).value_or(""))),
            "KZ|ASOK|CT1|KC1|WS1|RN305|GN" + name + "|GD301216|DT12:00|G#9|DA<date>|TI<time>|");
  const auto entries = Log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "FIAS丢弃帧外字节(5): noise"), 1);

  // 億 is 83 7C in GBK: its trail byte is a separator on the wire, in both directions.
  // Received, the record is split there (a lone lead byte cannot take the '|') and does not read.
  pms.Send(Utf8ToGbk("KR|KC1|KTN|RN306|WS1|GD301216|GN王億|G#10|"));
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(15s).value_or("")),
            "KA|ASUR|CTUnreadable: empty field|KC1|WS1|G#10|DA<date>|TI<time>|");
  // Sent, the character goes out as '?'.
  Query(dir, "update T_CardKey set GuestName='王億' where Serial='000001'");
  pms.Send("KZ|KC1|WS1|");
  const std::string read = pms.Receive(15s).value_or("");
  EXPECT_EQ(std::count(read.begin(), read.end(), '|'), 12) << read;
  EXPECT_EQ(FakeFiasPms::Normal(GbkToUtf8(read)),
            "KZ|ASOK|CT1|KC1|WS1|RN305|GN王?|GD301216|DT12:00|G#9|DA<date>|TI<time>|");
  EXPECT_TRUE(Logged("FIAS字段 GN王億 在 GBK 中含分隔字节，相应字符以?发送"));

  // A name ending in a lone lead byte: the '|' after it and the next field still count.
  pms.Send("KR|KC1|KTN|RN206|WS1|GD301220|GN\xD5\xC5\x83|GA301217|");
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(15s).value_or("")),
            "KA|ASOK|CTKey made on encoder 1, card 2|KC1|WS1|DA<date>|TI<time>|");
  // Card 2 was made in advance for 2030: a key for now leaves it valid, and says so.
  pms.Send("KR|KC1|KTN|RN206|WS1|GD301220|GN\xD5\xC5\x83|DT18:00|");
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(15s).value_or("")),
            "KA|ASOK|CTCard 3 made; advance key stays|KC1|WS1|DA<date>|TI<time>|");
  const auto blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(Query(dir, "select CheckInTime from T_IssueCardRecord where CardNo='2'"), "2030-12-17 00:00:00.000");
  EXPECT_EQ(Bytes(blocks[2].begin() + 8, blocks[2].begin() + 13), FromHex("30 12 20 18 00"));  // DT, not 12:00
  EXPECT_EQ(Query(dir, "select GuestName from T_IssueCardRecord where CardNo='2'"), "张?");
}

TEST_F(FiasLink, LinkDroppedEndedOrSilentIsMadeAgain) {
  Start("AliveSeconds=1\r\nAliveTimeoutSeconds=2\r\n");
  LinkStart();
  // The PMS side goes away: the lock connects again and the link starts anew.
  pms.Close();
  LinkStart();
  EXPECT_EQ(Ask("KD|KC1|RN206|WS1|"), "KA|ASOK|CTNot deleted: ends at check-out/new key|KC1|WS1|DA<date>|TI<time>|");
  // A quiet link is checked with LS; answered, it stays.
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  pms.Send("LA|DA201214|TI121120|");
  // Not answered, it is given up and made again.
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  LinkStart();
  const std::string err = quarvel->Err();
  EXPECT_NE(err.find("FIAS链路：已断开（PMS closed the connection），重连中"), std::string::npos) << err;
  EXPECT_NE(err.find("FIAS链路：已断开（no answer to the alive check），重连中"), std::string::npos) << err;
  EXPECT_EQ(Ask("KD|KC1|RN206|WS1|"), "KA|ASOK|CTNot deleted: ends at check-out/new key|KC1|WS1|DA<date>|TI<time>|");
}

// LE ends the link in order: the connection stays, key records wait, and the
// PMS's next LS starts it again. Alive checks go on: unanswered, the link is lost.
TEST_F(FiasLink, LinkEndedByThePmsWaitsOnTheSameConnectionForItsNextStart) {
  Start("AliveSeconds=1\r\nAliveTimeoutSeconds=4\r\n");
  LinkStart();
  pms.Send("LE|DA201214|TI121130|");
  pms.Send("KR|KC1|KTN|RN206|WS1|GD301216|");
  // No answer, no link description of our own: only the alive check.
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  pms.Send("LA|DA201214|TI121131|");
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  pms.Send("LA|DA201214|TI121132|");
  EXPECT_TRUE(BlocksWritten(sim).empty());
  LinkStart(false);  // on the same connection
  EXPECT_EQ(Ask("KR|KC1|KTN|RN206|WS1|GD301216|"), "KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|DA<date>|TI<time>|");
  EXPECT_FALSE(pms.ClosedByPeer());
  EXPECT_TRUE(Logged("FIAS链路未启动，记录未处理: KR"));
  const std::string err = quarvel->Err();
  EXPECT_NE(err.find("FIAS链路：PMS 已结束链路（LE），等待链路启动 127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(err.find("已断开"), std::string::npos) << err;

  // Ended and then silent: lost, and made again on a new connection.
  pms.Send("LE|DA201214|TI121140|");
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(5s).value_or("")), "LS|DA<date>|TI<time>|");
  LinkStart();
  EXPECT_NE(quarvel->Err().find("FIAS链路：已断开（no answer to the alive check），重连中"), std::string::npos);
}

TEST_F(FiasLink, APmsSideNotYetListeningIsTriedAgainWithAGrowingPauseAndSaidOnce) {
  const ReservedPort reserved;  // refused until the PMS side comes up there (see Ports.h)
  const int port = reserved.Port();
  Start("", "", port);
  // Refused at 0 s, 1 s, 3 s, 7 s: by 4 s the pause has grown to 4 s.
  ASSERT_TRUE(quarvel->WaitForOutput("FIAS链路：已断开（Connection refused），重连中", 10s, true)) << quarvel->Err();
  const nlohmann::json down = LinkStatus("down");
  ASSERT_TRUE(down.is_object());
  EXPECT_EQ(down.value("reason", ""), "Connection refused");
  std::this_thread::sleep_for(4s);
  FakeFiasPms late(port);
  ASSERT_TRUE(late.Accept(10s)) << quarvel->Err();
  late.Send("LS|DA201214|TI121114|");
  EXPECT_EQ(late.ReceiveMany(kLinkStart.size()), kLinkStart);
  const std::string err = quarvel->Err();
  EXPECT_EQ(err.find("Connection refused"), err.rfind("Connection refused")) << err;  // said once
  EXPECT_EQ(err.find("正在连接"), err.rfind("正在连接")) << err;
}

// A stay that starts on a later day: the card is valid from that day's 00:00,
// as an XML issue's check-in; an arrival of today or earlier changes nothing.
TEST_F(FiasLink, AnArrivalAfterTodayStartsTheCardsValidity) {
  Start("", "SaveDoorlockRecord=1\r\n");
  LinkStart();
  // No check-ins kept (UseNativeDoorlockDb=0): the clerk hears that older keys go on opening.
  EXPECT_EQ(Ask("KR|KC1|KTN|RN206|WS1|GA301210|GD301216|"),
            "KA|ASOK|CTCard 1 made; old keys NOT ended|KC1|WS1|DA<date>|TI<time>|");
  EXPECT_EQ(Ask("KR|KC1|KTN|RN207|WS1|GA201210|GD301216|"),
            "KA|ASOK|CTCard 2 made; old keys NOT ended|KC1|WS1|DA<date>|TI<time>|");
  const auto blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Bytes(blocks[0].begin() + 3, blocks[0].begin() + 8), FromHex("30 12 10 00 00"));
  EXPECT_EQ(Bytes(blocks[1].begin() + 3, blocks[1].begin() + 6), FromHex(Today().substr(0, 2) + " " +
                                                                        Today().substr(2, 2) + " " + Today().substr(4, 2)));
  EXPECT_EQ(Query(dir, "select CheckInTime from T_IssueCardRecord where CardNo='1'"), "2030-12-10 00:00:00.000");
}

// A new key ends the ones before it at the door by a later check-in, also
// when made within the same minute; a stay that starts tomorrow opens
// tomorrow; what the card cannot carry is refused, nothing written.
TEST_F(FiasLink, ANewKeyEndsTheOneBeforeAndAFutureStayWaits) {
  Start();
  LinkStart();
  for (const char* type : {"N", "N", "D"})
    EXPECT_EQ(Ask(std::string("KR|KC1|KT") + type + "|RN206|WS1|GD301216|").substr(0, 8), "KA|ASOK|");
  auto blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 3u);
  const auto checkIn = [](const Bytes& block) { return Bytes(block.begin() + 3, block.begin() + 8); };
  EXPECT_GT(checkIn(blocks[1]), checkIn(blocks[0]));  // BCD yy mm dd hh mm orders as the time
  EXPECT_EQ(checkIn(blocks[2]), checkIn(blocks[1]));  // the duplicate opens beside the new key

  const std::string tomorrow = Today(1);
  EXPECT_EQ(Ask("KR|KC1|KTN|RN207|WS1|GA" + tomorrow + "|GD301216|").substr(0, 8), "KA|ASOK|");
  blocks = BlocksWritten(sim);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(checkIn(blocks[3]), FromHex(tomorrow.substr(0, 2) + " " + tomorrow.substr(2, 2) + " " +
                                        tomorrow.substr(4, 2) + " 00 00"));

  for (const char* refused : {"KR|KC1|KTN|RN206|WS1|GD301216|SI207|", "KR|KC1|KTN|RN206|WS1|GD301216|KOPOOL|",
                               "KR|KC1|KTN|RN206|WS1|GD301216|RN207|"}) {
    SCOPED_TRACE(refused);
    const std::string answer = Ask(refused);
    EXPECT_EQ(answer.substr(0, 8), "KA|ASUR|") << answer;
  }
  EXPECT_EQ(BlocksWritten(sim).size(), 4u);
  EXPECT_EQ(Ask("KZ|KC1|KC2|WS1|").substr(0, 24), "KZ|ASUR|CTKC given twice");
  // A copy for a stay with no key yet, starting tomorrow: made as its first key, and said so.
  EXPECT_EQ(Ask("KR|KC1|KTD|RN208|WS1|G#R7|GA" + tomorrow + "|GD301216|"),
            "KA|ASOK|CTCard 5: first key of its stay|KC1|WS1|G#R7|DA<date>|TI<time>|");
}

// A write whose answer was lost may be on the card: reading it names that key.
TEST_F(FiasLink, AReadNamesAKeyWhoseWriteWentUnanswered) {
  Start();
  LinkStart();
  ASSERT_TRUE(sim.Command("silent"));
  EXPECT_EQ(Ask("KR|KC1|KTN|RN808|WS1|GD301216|G#88|"),
            "KA|ASRY|CTCard may be written: read it (KZ) first|KC1|WS1|G#88|DA<date>|TI<time>|");
  EXPECT_EQ(Ask("KZ|KC1|WS1|"),
            "KZ|ASOK|CT1 (write unconfirmed)|KC1|WS1|RN808|GN|GD301216|DT12:00|G#88|DA<date>|TI<time>|");
}

// One card lies on an encoder: a second request while a key is being made is
// answered busy at once, never written over the first card afterwards.
TEST_F(FiasLink, ARequestForAnEncoderInUseIsAnsweredBusyAtOnce) {
  Start();
  LinkStart();
  pms.SendRaw("\x02KR|KC1|KTN|RN206|WS1|GD301216|G#206|\x03\x02KR|KC1|KTN|RN207|WS2|GD301216|G#207|\x03"
              "\x02KZ|KC1|WS3|\x03");
  auto answers = pms.ReceiveMany(3);
  ASSERT_EQ(answers.size(), 3u);
  // The two refused at once, ahead of the one whose key is being made.
  EXPECT_EQ(answers[0], "KA|ASBY|CTEncoder 1 busy: try again|KC1|WS2|G#207|DA<date>|TI<time>|");
  EXPECT_EQ(answers[1], "KZ|ASBY|CTEncoder 1 busy: try again|KC1|WS3|DA<date>|TI<time>|");
  EXPECT_EQ(answers[2], "KA|ASOK|CTKey made on encoder 1, card 1|KC1|WS1|G#206|DA<date>|TI<time>|");
  EXPECT_EQ(BlocksWritten(sim).size(), 1u);
  // The card is room 206's.
  EXPECT_EQ(Ask("KZ|KC1|WS3|"), "KZ|ASOK|CT1|KC1|WS3|RN206|GN|GD301216|DT12:00|G#206|DA<date>|TI<time>|");

  // An XML issue in progress holds the encoder too: it waits for nobody, the key link is told busy.
  ASSERT_TRUE(sim.Command("delay 700"));  // within the exchange's answer wait
  const std::size_t frames = sim.Received().size();
  const int xmlPort = WaitForReportedPort([&] { return quarvel->Err(); }, std::chrono::milliseconds(10000));
  ASSERT_NE(xmlPort, 0) << quarvel->Err();
  PmsConnection xml(xmlPort);
  ASSERT_TRUE(xml.Send("<Request type=\"IssueCard\"><a/><b>X1</b><c>00</c><d>03</d><e>05</e><f/><g>2030-12-10</g>"
                       "<h>14:00</h><i>2030-12-16</i><j>12:00</j><k>0</k></Request>" + std::string(1, '\0')));
  // The XML write has reached the encoder, whose answer is 700 ms away.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       sim.Received().size() == frames && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Ask("KR|KC1|KTN|RN208|WS4|GD301216|"), "KA|ASBY|CTEncoder 1 busy: try again|KC1|WS4|DA<date>|TI<time>|");
  const auto response = xml.Receive(15s);
  ASSERT_TRUE(response);
  EXPECT_NE(response->find("<ResultCode>200</ResultCode>"), std::string::npos) << *response;
  EXPECT_EQ(BlocksWritten(sim).size(), 2u);

  // And the other way: an XML issue meeting a key in progress fails at once
  // rather than wait and write over the card just made.
  const std::size_t before = sim.Received().size();
  pms.SendRaw("\x02KR|KC1|KTN|RN209|WS5|GD301216|\x03");
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       sim.Received().size() == before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  PmsConnection second(xmlPort);  // the first asked not to keep its connection
  ASSERT_TRUE(second.Send("<Request type=\"IssueCard\"><a/><b>X2</b><c>00</c><d>03</d><e>06</e><f/><g>2030-12-10</g>"
                       "<h>14:00</h><i>2030-12-16</i><j>12:00</j><k>0</k></Request>" + std::string(1, '\0')));
  const auto refused = second.Receive(15s);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("<ResultCode>500</ResultCode>"), std::string::npos) << *refused;
  EXPECT_EQ(FakeFiasPms::Normal(pms.Receive(15s).value_or("<no answer>")),
            "KA|ASOK|CTKey made on encoder 1, card 3|KC1|WS5|DA<date>|TI<time>|");
  EXPECT_EQ(BlocksWritten(sim).size(), 3u);
  EXPECT_EQ(BlocksWritten(sim).back()[2], 0x09);  // room 209's key is the one on the card
}

TEST_F(FiasLink, KcNamesTheEncoderAndAnUnknownOneIsAnsweredAtOnce) {
  EncoderSim second(dir, "encoder2");
  ASSERT_TRUE(second.Ready());
  ASSERT_TRUE(second.Command("blank"));
  Start("[Encoder2]\r\nPortName=" + second.Link() + "\r\n");
  LinkStart();
  pms.SendRaw("\x02KR|KC1|KTN|RN206|WS1|GD301216|\x03\x02KR|KC2|KTN|RN207|WS2|GD301216|\x03"
              "\x02KR|KC3|KTN|RN208|WS3|GD301216|\x03");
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
  ChildProcess send({PMS_SEND_BIN, "--fias-listen", "0", "KR|KC1|KTN|RN206|WS1|GD301216|G#1|GN|",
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
  expected.insert(expected.end(), {"KA|ASOK|CTCard 1 made; old keys NOT ended|KC1|WS1|G#1|DA<date>|TI<time>|",
                                   "KZ|ASOK|CTCard 1: no keys kept: record store off|KC1|WS1|DA<date>|TI<time>|",
                                   "KA|ASOK|CTNot deleted: ends at check-out/new key|KC1|WS1|G#1|DA<date>|TI<time>|"});
  EXPECT_EQ(out, expected) << send.Err();
  EXPECT_NE(send.Err().find("sent: LS|DA"), std::string::npos);
}

}  // namespace
