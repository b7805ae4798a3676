#include "AutoReadDoorCardThreadUnit.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "BaseDoorlockUnit.h"
#include "GlobalUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPollDelay = 500ms;
// An encoder exchange takes 800 ms; a read that fails at once (port closed)
// must not turn the loop into a busy spin over the log and the port lock.
constexpr auto kFailedPollInterval = 100ms;
// While no door lock is installed yet (the reader starts inside OpenPort,
// before the framework stores the device).
constexpr auto kDeviceWait = 50ms;

// Sleeps unless a stop is requested first; false when stopping.
bool Pause(std::stop_token stop, std::chrono::milliseconds length) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, length, [] { return false; });
}

thread_local bool tlsReaderThread = false;

}  // namespace

TReaderSettings ReaderSettingsOf(int encoder) {
  TReaderSettings settings;
  if (encoder == 1) {
    settings.On = SysOption->AutoReadDoorCard;
    settings.PmsServer = SysOption->PmsServer;
    settings.PmsServerPort = SysOption->PmsServerPort;
    return settings;
  }
  const auto lock = Option->LockFields();
  for (const TEncoderOption& e : Option->Encoders) {
    if (e.Number != encoder) continue;
    settings.On = e.AutoReadDoorCard;
    settings.PmsServer = e.PmsServer;
    settings.PmsServerPort = e.PmsServerPort;
  }
  return settings;
}

bool OnAutoReaderThread() { return tlsReaderThread; }

TAutoReadDoorCard::TAutoReadDoorCard(int encoder) : TAutoReadDoorCard(encoder, ReaderSettingsOf(encoder)) {}

TAutoReadDoorCard::TAutoReadDoorCard(int encoder, TReaderSettings settings)
    : encoder_(encoder), settings_(std::move(settings)) {
  CreatePmsClient();
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TAutoReadDoorCard::~TAutoReadDoorCard() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string TAutoReadDoorCard::NotificationText(int64_t cardNo) {
  return "<HoxaRequest><DoorCardNo>" + std::to_string(cardNo) + "</DoorCardNo></HoxaRequest>";
}

void TAutoReadDoorCard::Log(const std::string& text) const { WriteLine(EncoderPrefix(encoder_) + text); }

void TAutoReadDoorCard::CreatePmsClient() {
  // Host and port are taken once; a running reader keeps them.
  PmsClient = std::make_unique<TPmsClient>(settings_.PmsServer, settings_.PmsServerPort,
                                           std::chrono::milliseconds(SysOption->PmsConnectTimeout));
  try {
    // Only a check: an idle connection kept for the first card could be long
    // dead by then, so every notification opens its own.
    PmsClient->Connect();
    PmsClient->Close();
  } catch (const std::exception& e) {
    const std::string text = EncoderPrefix(encoder_) + "PMS客户端未启动或者连接不正确" + e.what();
    WriteLine(text);
    ShowErrorMessage(text);
  }
}

void TAutoReadDoorCard::Execute(std::stop_token stop) {
  tlsReaderThread = true;
  try {
    if (!Pause(stop, kFirstPollDelay)) return;
    LastCardNo = 0;
    while (!stop.stop_requested()) {
      TBaseDoorlock* device = DoorlockForEncoder(encoder_);
      if (device == nullptr) {
        Pause(stop, kDeviceWait);
        continue;
      }
      const auto started = std::chrono::steady_clock::now();
      if (device->ReadCard(CardNo)) {
        if (CardNo != LastCardNo) NotifyPms();
        LastCardNo = CardNo;
        continue;
      }
      LastCardNo = 0;  // card gone or unreadable: the next card counts as new
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (spent < kFailedPollInterval) Pause(stop, kFailedPollInterval - spent);
    }
  } catch (const std::exception& e) {
    Log(e.what());  // a device that raises ends the reader, not the process
  } catch (...) {
  }
}

void TAutoReadDoorCard::NotifyPms() {
  try {
    PmsClient->Connect();
    const std::string text = NotificationText(CardNo);
    Log("发送读卡信息给pms:" + text);
    PmsClient->Send(text);
    Log("发送完毕!");
    PmsClient->Close();
  } catch (const std::exception& e) {
    PmsClient->Close();
    Log(e.what());
  }
}
