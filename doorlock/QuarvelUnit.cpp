#include "QuarvelUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "CardBlockUnit.h"
#include "CardOutcomeUnit.h"
#include "GlobalUnit.h"
#include "OperatorStatusUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"
#include "brenlo.h"

namespace {
// Serial numbers run 1..999998 so that they fit the block's six digits; 0 is
// never handed out, since a card with serial 000000 reads as a blank card.
constexpr int64_t kSerialModulus = 999999;
constexpr int kAnswerSize = 30;
constexpr int kCardWritten = 0x38, kForeignCard = 0x27, kNoCard = 0x39;
constexpr int kNoAnswer = 0;  // card_write's value when the encoder did not answer
constexpr int kReadDone = -1;  // card_read's value for a whole answer
// A read answer carries the card's block where the write frame carries it.
constexpr int kAnswerBlockFirst = 2;
// The serial bytes within the card block.
constexpr int kSerialFirst = 13;
// Agreeing reads asked for beyond the first, at most: each takes 0.8 s.
constexpr std::size_t kMostExtraReads = 3;

// What the operator can do about a port that does not open, by its system
// error: the Chinese text and the English one.
std::pair<std::string, std::string> PortOpenAdvice(const std::string& portName, int error) {
  if (portName.rfind("tcp://", 0) == 0)
    return {"串口服务器没有接通：检查它的地址、端口、电源和网络，以及 Option.ini 的 PortName",
            "the serial device server does not answer: check its address, port, power and network, and PortName in "
            "Option.ini"};
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return {"没有该设备：检查编码器的连接和 Option.ini 的 PortName",
              "no such device: check the encoder's cable and PortName in Option.ini"};
    case EACCES:
    case EPERM:
      return {"没有权限：把运行 quarvel 的用户加入 dialout 组，重新登录后再启动",
              "no permission: add the user that runs quarvel to the group dialout, log in again, then start it"};
    case EWOULDBLOCK:
      return {"已被另一个程序占用：关闭那个程序或另一个 quarvel",
              "held by another program: close that program or the other quarvel"};
    case ENOTTY: return {"不是串口：检查 Option.ini 的 PortName", "not a serial port: check PortName in Option.ini"};
    default:
      return {"检查 Option.ini 的 PortName 和编码器的连接", "check PortName in Option.ini and the encoder's cable"};
  }
}
// Why a link that was open went away, as the status and the notice say it.
std::string LinkLostReason(int error) {
  if (error == EOVERFLOW) return "the line never goes quiet (the encoder or the device server sends without end)";
  return std::generic_category().message(error);
}

// The automatic reader polls without end; a missing port is not retried at every poll.
constexpr std::chrono::seconds kReaderReopenInterval{1};

// One serial counter for every encoder: no serial number twice, whichever
// encoders write at the same time. Held only to advance and save it.
std::mutex& CounterMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

TQuarvel::~TQuarvel() {
  reader_.reset();  // the reader polls this door lock: stop it first
  if (open_) comm_close(PortHandle);
}

void TQuarvel::Log(const std::string& text) const { WriteLine(EncoderPrefix(encoder_) + text); }

void TQuarvel::ShowOptions() {
  // The option dialog belongs to the window; headless there is none.
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) notifier->ShowDoorlockOptions();
}

bool TQuarvel::OpenPort() {
  bool opened;
  {
    std::lock_guard lock(exchange_);
    wantOpen_ = true;
    opened = OpenPortLocked(false);
  }
  // Also after a failed open: the reader's polls fail until the port opens.
  if (!reader_) {
    TReaderSettings settings = ReaderSettingsOf(encoder_);
    if (settings.On) reader_ = std::make_unique<TAutoReadDoorCard>(encoder_, std::move(settings));
  }
  return opened;
}

std::string TQuarvel::PortTitle(const std::string& portName) const {
  return (EncoderCount() > 1 ? "编码器" + std::to_string(encoder_) + " 的串口 " : "串口 ") + portName;
}

std::string TQuarvel::PortTitleEnglish(const std::string& portName) const {
  return (EncoderCount() > 1 ? "encoder " + std::to_string(encoder_) + ": port " : "port ") + portName;
}

bool TQuarvel::OpenPortLocked(bool repeat) {
  const std::string portName = Option->EncoderPortName(encoder_);  // the dialog may change it meanwhile
  // Opening again while open would fail on our own exclusive handle and lose
  // it; the port stays open as it is.
  if (open_) {
    Log("串口打开成功" + portName);
    return true;
  }
  errno = 0;
  PortHandle = comm_open(portName.c_str());
  const int error = errno;
  open_ = PortHandle != -1;
  overTcp_ = portName.rfind("tcp://", 0) == 0;
  if (open_) {
    SetEncoderOpen(encoder_, portName);
    Log("串口打开成功" + portName);
    // Opened again by itself, the port is back once an exchange finds the
    // link there (a line that floods opens and is lost again at once).
    if (!repeat) TellBack(portName);
    return true;
  }
  const std::string reason = error != 0 ? std::generic_category().message(error) : "unknown error";
  SetEncoderNotOpen(encoder_, portName, reason);
  const auto [advice, english] = PortOpenAdvice(portName, error);
  const std::string notice = PortTitle(portName) + " 无法打开：" + reason + "（" + advice + "）";
  // A missing encoder is tried again and again; the operator and the log
  // hear of it once, and again when the reason changes.
  if (!repeat || notice != lastNotice_) {
    Log("串口打开失败 ReturnValue=" + std::to_string(PortHandle));
    WriteNotice(notice, PortTitleEnglish(portName) + " cannot be opened: " + reason + " (" + english + ")");
  }
  lastNotice_ = notice;
  return false;
}

void TQuarvel::ReopenIfMissing() {
  if (open_ || !wantOpen_) return;
  if (OnAutoReaderThread()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReaderAttempt_ < kReaderReopenInterval) return;
    lastReaderAttempt_ = now;
  }
  OpenPortLocked(true);
}

void TQuarvel::TellBack(const std::string& portName) {
  if (!lastNotice_.empty())
    WriteNotice(PortTitle(portName) + " 已重新打开，恢复工作", PortTitleEnglish(portName) + " is open again: back at work");
  lastNotice_.clear();
}

void TQuarvel::CheckLink(int error) {
  if (error == ENODATA) error = 0;  // no answer in time: the line is there
  if (!open_ || (error == 0 && lastNotice_.empty())) return;
  const std::string portName = Option->EncoderPortName(encoder_);
  if (error == 0) {
    TellBack(portName);
    return;
  }
  comm_close(PortHandle);
  // A closed descriptor's number is soon reused by another file; never hand it out again.
  PortHandle = -1;
  open_ = false;
  lastReaderAttempt_ = std::chrono::steady_clock::now();  // the reader tries again a second from now
  const std::string reason = LinkLostReason(error);
  SetEncoderNotOpen(encoder_, portName, reason);
  // Said once until the reason changes, as a port that does not open.
  const std::string notice = PortTitle(portName) + " 的连接中断：" + reason + "（会自动重新打开）";
  if (notice != lastNotice_)
    WriteNotice(notice, PortTitleEnglish(portName) + " lost its link: " + reason + " (it is opened again by itself)");
  lastNotice_ = notice;
}

bool TQuarvel::ClosePort() {
  std::lock_guard lock(exchange_);
  const std::string portName = Option->EncoderPortName(encoder_);
  wantOpen_ = false;  // closed on purpose: not reopened behind the operator's back
  lastNotice_.clear();
  if (open_) {
    comm_close(PortHandle);
    // A closed descriptor's number is soon reused by another file; never hand it out again.
    PortHandle = -1;
    open_ = false;
    SetEncoderClosed(encoder_, portName);
    Log("串口关闭成功" + portName);
    return true;
  }
  // Nothing was open (a port that never opened, or one already closed): no fault to report.
  Log("串口未打开" + portName);
  return false;
}

int64_t TQuarvel::NextCardNo() {
  std::lock_guard counter(CounterMutex());
  int64_t next;
  {
    const auto fields = Option->LockFields();
    next = (Option->CurrentCardNo + 1) % kSerialModulus;
    if (next < 0) next += kSerialModulus;  // a negative counter in the file still yields six digits
    if (next == 0) next = 1;
    Option->CurrentCardNo = next;
  }
  try {
    Option->Save();
  } catch (const std::exception& e) {
    WriteLine(e.what());
    throw;
  }
  return next;
}

bool TQuarvel::WriteCard(const std::string& /*RegisterId*/, const std::string& RoomBuildingCode,
                         const std::string& RoomFloorCode, const std::string& RoomNo,
                         const std::string& /*GuestName*/, TDateTime CheckInDate, TDateTime /*CheckInTime*/,
                         TDateTime CheckOutDate, TDateTime /*CheckOutTime*/, bool /*IsCopy*/, int64_t& CardNo) {
  // A room text or date that does not convert raises here, before a serial
  // number is drawn.
  TCardBlock block = BuildGuestCardBlock(RoomBuildingCode, RoomFloorCode, RoomNo, CheckInDate, CheckOutDate, 0);
  std::lock_guard lock(exchange_);
  LastCardResult() = {};
  ReopenIfMissing();
  PutSerialNo(block, NextCardNo());
  // Only a frame that went out can be answered late; a port not open sent none.
  bool sent = open_;
  int status = card_write(LiveHandle(), block.data(), 1);
  int error = status == kNoAnswer ? errno : 0;
  // A serial port that hung up since the last exchange (the encoder unplugged
  // and plugged in again) is found by this write before any of it went out:
  // the encoder has nothing, so the card goes once more on the port opened
  // anew, with its serial. Once only: a second failure is the request's.
  if (sent && status == kNoAnswer && HungUpBeforeSending(error)) {
    CheckLink(error);
    ReopenIfMissing();
    sent = open_;
    status = card_write(LiveHandle(), block.data(), 1);
    error = status == kNoAnswer ? errno : 0;
  }
  CheckLink(error);
  if (open_) SetEncoderAnswered(encoder_, status != kNoAnswer);
  // errno 0 after a failed write: a whole answer of the other kind came.
  if (status == kNoAnswer && sent && error != 0 && !HungUpBeforeSending(error)) NoteUnanswered();
  if (status == kCardWritten && LateAnswersPossible() > 0 && !ConfirmWritten(block)) {
    Log("写卡无法确认：编码器此前有应答未到，回读的卡与写入的不符, CardNo=" +
        std::to_string(CardNoOfSerialBytes(block[kSerialFirst], block[kSerialFirst + 1], block[kSerialFirst + 2])));
    status = kNoAnswer;  // what was not confirmed was not answered
  }
  TCardResult& result = LastCardResult();
  result.Status = status;
  if (sent) result.Serial = SerialText(block[kSerialFirst], block[kSerialFirst + 1], block[kSerialFirst + 2]);
  switch (status) {
    case kCardWritten:
      result.Outcome = TCardOutcome::Done;
      CardNo = CardNoOfSerialBytes(block[13], block[14], block[15]);
      Log("写卡成功, CardNo=" + std::to_string(CardNo));
      return true;
    case kForeignCard:
      result.Outcome = TCardOutcome::ForeignCard;
      Log("非本系统卡");
      return false;
    case kNoCard:
      result.Outcome = TCardOutcome::NoCard;
      Log("无卡错误");
      return false;
    default:
      result.Outcome = status == kNoAnswer ? TCardOutcome::NoAnswer : TCardOutcome::Refused;
      Log("写卡失败, ReturnValue=" + std::to_string(status));
      return false;
  }
}

bool TQuarvel::HungUpBeforeSending(int error) const {
  // brenlo keeps the device's own error only while nothing of the frame went
  // out; a device server's errors say no such thing.
  return !overTcp_ && (error == EIO || error == ENXIO || error == ENODEV);
}

void TQuarvel::NoteUnanswered() { unanswered_.push_back(std::chrono::steady_clock::now()); }

std::size_t TQuarvel::LateAnswersPossible() {
  const auto now = std::chrono::steady_clock::now();
  while (!unanswered_.empty() && now - unanswered_.front() > lateAnswerWindow_) unanswered_.pop_front();
  return unanswered_.size();
}

bool TQuarvel::ConfirmWritten(const TCardBlock& block) {
  if (!open_) return false;
  unsigned char answer[kAnswerSize] = {};
  const int read = card_read(LiveHandle(), answer);
  const int error = read == kReadDone ? 0 : errno;
  CheckLink(error);
  if (read != kReadDone) {
    if (error != 0) NoteUnanswered();
    return false;
  }
  // Only the serial bytes: the one part of a read answer the encoder is known to hold
  // (bytes 15 to 17); a serial is never drawn twice, so they name this card, and
  // no late answer can hold them.
  return std::equal(block.begin() + kSerialFirst, block.begin() + kSerialFirst + 3,
                    answer + kAnswerBlockFirst + kSerialFirst);
}

bool TQuarvel::ReadCard(int64_t& CardNo) {
  unsigned char answer[kAnswerSize] = {};
  int result;
  bool disagreed = false;
  {
    std::lock_guard lock(exchange_);
    ReopenIfMissing();
    const bool sent = open_;
    result = card_read(LiveHandle(), answer);
    int error = result == kReadDone ? 0 : errno;
    CheckLink(error);
    // errno 0 after a failed read: a whole answer of the other kind ("no card").
    if (result != kReadDone && sent && error != 0) NoteUnanswered();
    // The first answer may be a late one of an earlier exchange, and so may the
    // next ones, one for each exchange that may still be answered: it counts
    // only when that many more say the same.
    const std::size_t extra = result == kReadDone ? std::min(LateAnswersPossible(), kMostExtraReads) : 0;
    for (std::size_t i = 0; i < extra && result == kReadDone && open_; ++i) {
      unsigned char again[kAnswerSize] = {};
      result = card_read(LiveHandle(), again);
      error = result == kReadDone ? 0 : errno;
      CheckLink(error);
      if (result != kReadDone && error != 0) NoteUnanswered();
      disagreed = result == kReadDone && !std::equal(answer, answer + kAnswerSize, again);
      if (disagreed) result = 0;
    }
  }
  // A failed read does not tell "no card" from "no answer".
  LastCardResult() = {result == kReadDone ? TCardOutcome::Done : TCardOutcome::Refused, result,
                      result == kReadDone ? SerialText(answer[15], answer[16], answer[17]) : std::string()};
  if (disagreed) Log("重复读卡结果不一致（编码器此前有应答未到），不采用");
  if (result == kReadDone) {
    SetEncoderAnswered(encoder_, true);
    CardNo = CardNoOfSerialBytes(answer[15], answer[16], answer[17]);
    Log("读卡成功, CardNo=" + std::to_string(CardNo));
    return true;
  }
  Log("读卡失败, ReturnValue=" + std::to_string(result));
  return false;
}

std::string SerialText(unsigned char a, unsigned char b, unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", a, b, c);
  return text;
}

bool IsOurSerial(const std::string& serial) {
  return serial.size() == 6 && serial.find_first_not_of("0123456789") == std::string::npos;
}

TCardResult& LastCardResult() {
  thread_local TCardResult result;
  return result;
}
