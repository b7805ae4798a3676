#include "IssueCardUnit.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "CardOutcomeUnit.h"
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

TDateTime CardMinute(TDateTime t) {
  TDateTimeParts p = DecodeDateTime(t);
  p.Second = 0;
  p.MilliSecond = 0;
  return EncodeDateTime(p);
}

namespace {

// A card's minute as a whole number, and back.
long long MinuteNumber(TDateTime t) { return std::llround(CardMinute(t) * 1440.0); }
TDateTime MinuteTime(long long minute) { return static_cast<TDateTime>(minute) / 1440.0; }

// A room's last check-in this far past a new key's start belongs to a key made in advance.
constexpr long long kAdvanceMinutes = 60;

// With check-ins kept, keys of one room are chosen, written and kept one at a
// time, so that two keys of the room made at once cannot carry the same check-in.
std::mutex& RoomMutex(const std::string& roomKey) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(roomKey) % stripes.size()];
}

}  // namespace

TIssueOutcome IssueKey(const TIssueCard& card, int64_t& CardNo) {
  const std::string roomKey = card.RoomBuildingCode + card.RoomFloorCode + card.RoomNo;
  TIssueRecordStore& store = RecordStore();
  TIssueOutcome outcome;
  outcome.CheckOut = card.CheckOut;
  LastCardResult() = {};
  const TDateTime now = Now();
  // Nothing is asked of the store for a key that ends within this minute.
  if (card.KeepsFutureStart && MinuteNumber(card.CheckOut) <= MinuteNumber(now)) {
    outcome.EndsBeforeOpens = true;
    return outcome;
  }
  std::unique_lock<std::mutex> room;
  if (SysOption->UseNativeDoorlockDb) room = std::unique_lock(RoomMutex(roomKey));
  TDateTime cardCheckIn = card.CheckIn;
  // A key made in advance is not the stay in the room: the room's last check-in stays as it is.
  bool advance = false;
  // Moving its minute past the room's later keys took it up to its own check-out.
  bool movedPastItsEnd = false;
  if (!SysOption->UseNativeDoorlockDb) {
    outcome.Earlier = TEarlierKeys::NotKept;
  } else {
    const TDateTime delayedNow = DelayedNow();
    advance = card.KeepsFutureStart && card.CheckIn > delayedNow;
    std::vector<TCardKeyRow> kept;
    const bool known = store.RoomKeys(roomKey, now, kept);
    // What the door may hold now: the latest check-in of a kept key that has started.
    TDateTime started = 0;
    for (const TCardKeyRow& k : kept)
      if (k.CheckInTime <= now) started = std::max(started, k.CheckInTime);
    // The links name the stay: a copy opens beside its latest kept key. (A new
    // key of a stay whose key made in advance opens later, an early arrival,
    // opens now and says that one is not ended.)
    const TCardKeyRow* stay = nullptr;
    if (card.KeepsFutureStart && !card.RegisterId.empty())
      for (const TCardKeyRow& k : kept)
        if (k.RegisterId == card.RegisterId) stay = &k;
    if (card.IsCopy && stay != nullptr) {
      cardCheckIn = stay->CheckInTime;
    } else if (card.IsCopy && !advance) {
      cardCheckIn = std::max(store.LastCheckInTimeOrAddRoom(roomKey, delayedNow), started);
    } else {
      // A new key, or the first key of a stay made in advance: a minute of its
      // own, after every key it must end.
      const TDateTime base = advance ? card.CheckIn : delayedNow;
      long long minute = MinuteNumber(base);
      long long last = 0;
      std::set<long long> taken;
      for (const TCardKeyRow& k : kept) taken.insert(MinuteNumber(k.CheckInTime));
      if (!advance) {
        if (const TDateTime lastCheckIn = store.GetLastCheckInTime(roomKey); lastCheckIn != 0) {
          last = MinuteNumber(lastCheckIn);
          taken.insert(last);
          // Far ahead it is a key made in advance (an earlier release kept those here), not the stay in the room.
          if (last <= MinuteNumber(base) + kAdvanceMinutes) minute = std::max(minute, last + 1);
        }
        if (started != 0) minute = std::max(minute, MinuteNumber(started) + 1);
      }
      while (taken.count(minute) != 0) ++minute;
      movedPastItsEnd = minute > MinuteNumber(base) && MinuteNumber(card.CheckOut) > MinuteNumber(base) &&
                        MinuteNumber(card.CheckOut) <= minute;
      cardCheckIn = minute == MinuteNumber(base) ? base : MinuteTime(minute);
      if (const auto later = taken.upper_bound(minute); later != taken.end()) outcome.LaterKeyFrom = MinuteTime(*later);
      // Passed over now, above the room's current keys: a key of another stay that has not started.
      for (const TCardKeyRow& k : kept) {
        const long long m = MinuteNumber(k.CheckInTime);
        if (m >= MinuteNumber(base) && m > last && m < minute && k.CheckInTime > now &&
            (card.RegisterId.empty() || k.RegisterId != card.RegisterId) &&
            (outcome.EndsAdvanceKeyFrom == 0 || k.CheckInTime < outcome.EndsAdvanceKeyFrom))
          outcome.EndsAdvanceKeyFrom = MinuteTime(m);
      }
      if (!known) outcome.Earlier = TEarlierKeys::Unreadable;
      outcome.CopyStartsItsStay = card.IsCopy;
    }
  }
  outcome.CheckIn = cardCheckIn;
  // Such a key would never open where its own start would have, whoever asked for it: not sent.
  if (movedPastItsEnd ||
      (card.KeepsFutureStart && MinuteNumber(card.CheckOut) <= std::max(MinuteNumber(cardCheckIn), MinuteNumber(now)))) {
    outcome.EndsBeforeOpens = true;
    return outcome;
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
  outcome.Written = written;

  if (written && SysOption->UseNativeDoorlockDb && !card.IsCopy && !advance)
    store.UpdateLastCheckInTime(roomKey, cardCheckIn);
  if (SysOption->SaveDoorlockRecord)
    store.AddIssueCardRecord(card.RegisterId, std::to_string(CardNo), roomKey, kGuestCardType, cardCheckIn,
                             card.CheckIn, card.CheckOut, card.IsCopy, card.GuestName, Now());
  // A write whose answer was lost may be on the card: kept as unconfirmed, so
  // that reading the card names it and later keys of the room end it.
  const TCardResult& result = LastCardResult();
  if ((SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord) && !result.Serial.empty() &&
      (written || result.Outcome == TCardOutcome::NoAnswer)) {
    TCardKeyRow key;
    key.Serial = result.Serial;
    key.RoomNo = roomKey;
    key.RegisterId = card.RegisterId;
    key.GuestName = card.GuestName;
    key.CheckInTime = CardMinute(cardCheckIn);
    key.CheckOutTime = CardMinute(card.CheckOut);
    key.IsCopy = card.IsCopy;
    key.Confirmed = written;
    key.OpratingTime = Now();
    store.AddCardKey(key);
  }
  return outcome;
}

bool IssueGuestCard(const TIssueCard& card, int64_t& CardNo, TDateTime* cardCheckInOut) {
  const TIssueOutcome outcome = IssueKey(card, CardNo);
  if (cardCheckInOut != nullptr) *cardCheckInOut = outcome.EndsBeforeOpens ? card.CheckIn : outcome.CheckIn;
  return outcome.Written;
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
