#include "IssueCardUnit.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "BaseDoorlockUnit.h"
#include "GlobalUnit.h"
#include "IniFile.h"
#include "OptionUnit.h"
#include "ProgramFolderUnit.h"
#include "IssueRecordStoreUnit.h"
#include "SysOptionUnit.h"

namespace {
constexpr int kGuestCardType = 1;

bool& CounterNotSaved() {
  thread_local bool notSaved = false;
  return notSaved;
}

// Told once, and again only after a card was written in between: every request fails alike.
std::atomic<bool> counterNoticeGiven{false};

void NoticeCounterNotSaved(const EIniFileException& e) {
  if (counterNoticeGiven.exchange(true)) return;
  const std::string file = Option != nullptr ? Option->FileName : std::string("Option.ini");
  const std::string reason = e.Error() != 0 ? ProgramFolderErrorText(e.Error()) : std::string(e.what());
  const passwd* user = getpwuid(geteuid());
  const std::string name = user != nullptr ? user->pw_name : std::to_string(geteuid());
  const std::string folder = ProgramFolder.empty() ? std::string(".") : ProgramFolder;
  WriteNotice("卡序号无法保存到 " + file + "（" + reason + "），未写卡：服务的用户（" + name + "）必须能写程序目录 " +
                  folder + "。把程序目录交给该用户（例如 chown -R " + name + " " + folder + "）；在此之前无法发卡",
              "the card serial counter cannot be saved to " + file + " (" + reason +
                  "), so no card was written: the service's user (" + name + ") must be able to write the program "
                  "folder " + folder + ". Give the program folder to that user (e.g. chown -R " + name + " " + folder +
                  "); until then no card can be issued");
}
}  // namespace

bool LastIssueCounterNotSaved() { return CounterNotSaved(); }

TDateTime MinusDelay(TDateTime t) { return IncMinutes(t, -static_cast<long long>(SysOption->DelayMinutes)); }

TDateTime DelayedNow() { return MinusDelay(Now()); }

bool IssueGuestCard(const TIssueCard& card, int64_t& CardNo, TDateTime* cardCheckInOut) {
  const std::string roomKey = card.RoomBuildingCode + card.RoomFloorCode + card.RoomNo;
  TIssueRecordStore& store = RecordStore();
  TDateTime cardCheckIn = card.CheckIn;
  if (SysOption->UseNativeDoorlockDb) {
    if (card.IsCopy) {
      cardCheckIn = store.LastCheckInTimeOrAddRoom(roomKey, DelayedNow());
    } else {
      cardCheckIn = DelayedNow();
    }
  }

  bool written = false;
  CounterNotSaved() = false;
  if (TBaseDoorlock* device = DoorlockForEncoder(card.Encoder)) {
    try {
      written = device->WriteCard(card.RegisterId, card.RoomBuildingCode, card.RoomFloorCode, card.RoomNo,
                                  card.GuestName, cardCheckIn, cardCheckIn, card.CheckOut, card.CheckOut, card.IsCopy,
                                  CardNo);
    } catch (const EIniFileException& e) {
      // The serial is drawn and saved before the encoder is asked: nothing was written.
      CounterNotSaved() = true;
      NoticeCounterNotSaved(e);
    }
  }
  if (written) counterNoticeGiven = false;

  if (written && SysOption->UseNativeDoorlockDb && !card.IsCopy) store.UpdateLastCheckInTime(roomKey, cardCheckIn);
  if (SysOption->SaveDoorlockRecord)
    store.AddIssueCardRecord(card.RegisterId, std::to_string(CardNo), roomKey, kGuestCardType, cardCheckIn,
                             card.CheckIn, card.CheckOut, card.IsCopy, card.GuestName, Now());
  if (cardCheckInOut != nullptr) *cardCheckInOut = cardCheckIn;
  return written;
}

bool IssueTestCard(const TIssueCard& card, const std::string& caller, int64_t& CardNo) {
  TDateTime cardCheckIn = card.CheckIn;
  const bool written = IssueGuestCard(card, CardNo, &cardCheckIn);
  WriteLine(EncoderPrefix(card.Encoder) + "测试写卡(" + caller + "): 房间" + card.RoomBuildingCode + card.RoomFloorCode +
            card.RoomNo + (card.IsCopy ? "(复制)" : "") + ", 有效期" + FormatStamp(cardCheckIn) + "至" +
            FormatStamp(card.CheckOut) + (written ? ", 写卡成功, CardNo=" + std::to_string(CardNo) : ", 写卡失败"));
  return written;
}

std::string CallerText(uid_t uid, pid_t pid) {
  // comm is what the process calls itself; exe names the program when comm is unreadable.
  std::string program;
  if (std::ifstream comm("/proc/" + std::to_string(pid) + "/comm"); comm) std::getline(comm, program);
  if (program.empty()) {
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) program.assign(exe, static_cast<std::size_t>(n));
  }
  if (program.empty()) program = "?";
  // Any process may name itself: no control characters into the log.
  for (char& c : program)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return "uid " + std::to_string(uid) + " " + program + " (pid " + std::to_string(pid) + ")";
}
