#include "QuarvelUnit.h"

#include <cerrno>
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
// Serial numbers run 0..999998 so that they fit the block's six digits.
constexpr int64_t kSerialModulus = 999999;
constexpr int kAnswerSize = 30;
constexpr int kCardWritten = 0x38, kForeignCard = 0x27, kNoCard = 0x39;
constexpr int kNoAnswer = 0;  // card_write's value when the encoder did not answer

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
    opened = OpenPortLocked(false);
  }
  // Also after a failed open: the reader's polls fail until the port opens.
  if (!reader_) {
    TReaderSettings settings = ReaderSettingsOf(encoder_);
    if (settings.On) reader_ = std::make_unique<TAutoReadDoorCard>(encoder_, std::move(settings));
  }
  return opened;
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
  openFailed_ = !open_;
  if (open_) {
    lastNotice_.clear();
    SetEncoderOpen(encoder_, portName);
    Log("串口打开成功" + portName);
    return true;
  }
  const std::string reason = error != 0 ? std::generic_category().message(error) : "unknown error";
  SetEncoderNotOpen(encoder_, portName, reason);
  Log("串口打开失败 ReturnValue=" + std::to_string(PortHandle));
  const bool several = EncoderCount() > 1;
  const std::string where = several ? "编码器" + std::to_string(encoder_) + " 的串口 " : "串口 ";
  const auto [advice, english] = PortOpenAdvice(portName, error);
  const std::string notice = where + portName + " 无法打开：" + reason + "（" + advice + "）";
  // A missing encoder is tried at every request; the operator hears of it
  // once, and again when the reason changes.
  if (!repeat || notice != lastNotice_)
    WriteNotice(notice, (several ? "encoder " + std::to_string(encoder_) + ": port " : "port ") + portName +
                            " cannot be opened: " + reason + " (" + english + ")");
  lastNotice_ = notice;
  return false;
}

void TQuarvel::ReopenIfMissing() {
  if (open_ || !openFailed_ || EncoderCount() <= 1 || OnAutoReaderThread()) return;
  OpenPortLocked(true);
}

bool TQuarvel::ClosePort() {
  std::lock_guard lock(exchange_);
  const std::string portName = Option->EncoderPortName(encoder_);
  openFailed_ = false;  // closed on purpose: not reopened behind the operator's back
  if (open_) {
    comm_close(PortHandle);
    // A closed descriptor's number is soon reused by another file; never hand it out again.
    PortHandle = -1;
    open_ = false;
    SetEncoderClosed(encoder_, portName);
    Log("串口关闭成功" + portName);
    return true;
  }
  Log("串口关闭失败" + portName);
  return false;
}

int64_t TQuarvel::NextCardNo() {
  std::lock_guard counter(CounterMutex());
  int64_t next;
  {
    const auto fields = Option->LockFields();
    next = (Option->CurrentCardNo + 1) % kSerialModulus;
    if (next < 0) next += kSerialModulus;  // a negative counter in the file still yields six digits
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
  const int status = card_write(LiveHandle(), block.data(), 1);
  SetEncoderAnswered(encoder_, status != kNoAnswer);
  TCardResult& result = LastCardResult();
  result.Status = status;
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

bool TQuarvel::ReadCard(int64_t& CardNo) {
  unsigned char answer[kAnswerSize] = {};
  int result;
  {
    std::lock_guard lock(exchange_);
    ReopenIfMissing();
    result = card_read(LiveHandle(), answer);
  }
  // A failed read does not tell "no card" from "no answer".
  LastCardResult() = {result == -1 ? TCardOutcome::Done : TCardOutcome::Refused, result};
  if (result == -1) {
    SetEncoderAnswered(encoder_, true);
    CardNo = CardNoOfSerialBytes(answer[15], answer[16], answer[17]);
    Log("读卡成功, CardNo=" + std::to_string(CardNo));
    return true;
  }
  Log("读卡失败, ReturnValue=" + std::to_string(result));
  return false;
}

TCardResult& LastCardResult() {
  thread_local TCardResult result;
  return result;
}
