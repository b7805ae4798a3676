#include "ServiceLinkUnit.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "ActivityFeedUnit.h"
#include "ControlClientUnit.h"
#include "ControlProtocolUnit.h"

using nlohmann::json;

namespace {
std::atomic<TServiceLink*> InstalledLink{nullptr};
// How often the reader looks at its stop request while the service is quiet.
constexpr std::chrono::milliseconds kPoll{200};

std::string Tr(const char* text) { return QCoreApplication::translate("TServiceLink", text).toStdString(); }
}  // namespace

TServiceLink::TServiceLink(std::string socketPath, TActivityFeed& feed)
    : socketPath_(std::move(socketPath)), feed_(feed) {
  reader_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  TServiceLink* none = nullptr;
  InstalledLink.compare_exchange_strong(none, this);
}

TServiceLink::~TServiceLink() {
  TServiceLink* self = this;
  InstalledLink.compare_exchange_strong(self, nullptr);
  reader_.request_stop();
  reader_.join();
}

TServiceLink* TServiceLink::Installed() { return InstalledLink.load(); }

TOperatorStatus TServiceLink::Status() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

void TServiceLink::Run(std::stop_token stop) {
  bool everConnected = false;
  while (!stop.stop_requested()) {
    TControlClient client;
    std::string error;
    if (client.Connect(socketPath_, error) != TConnectResult::Connected ||
        !client.SendLine(json{{"cmd", "watch"}, {"backlog", true}}.dump())) {
      for (auto waited = std::chrono::milliseconds(0); waited < kRetry && !stop.stop_requested(); waited += kPoll)
        std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (everConnected) feed_.Add(Tr("已重新连接运行中的服务"));
    everConnected = true;
    connected_.store(true);
    feed_.StatusChanged();
    std::string line;
    while (!stop.stop_requested()) {
      if (!client.ReadLine(line, kPoll)) {
        if (client.TimedOut()) continue;
        break;
      }
      const json event = json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.is_object()) continue;
      const std::string kind = event.value("event", std::string());
      if (kind == "line") {
        const auto when = ParseStampText(event.value("time", std::string()));
        feed_.AddAt(when.value_or(std::chrono::system_clock::now()), event.value("text", std::string()));
      } else if (kind == "status" && event.contains("status")) {
        {
          std::lock_guard lock(statusMutex_);
          status_ = OperatorStatusFromJson(event["status"]);
        }
        feed_.StatusChanged();
      } else if (kind == "missed") {
        feed_.CountMissed(static_cast<std::size_t>(std::max(0LL, event.value("count", 0LL))));
      }
    }
    if (stop.stop_requested()) break;
    connected_.store(false);
    feed_.Add(Tr("运行中的服务已停止；它再次启动后，窗口自动重新连接"));
    feed_.StatusChanged();
  }
}

bool TServiceLink::Ask(const std::string& request, bool& done, int64_t& cardNo, std::string& error) {
  TControlClient client;
  if (client.Connect(socketPath_, error) != TConnectResult::Connected) return false;
  std::string line;
  // A service that refuses the connection says why before it closes it: that
  // line may be waiting even when the request could not be sent.
  const bool sent = client.SendLine(request);
  if (!client.ReadLine(line, sent ? std::chrono::milliseconds(kCardWait) : std::chrono::milliseconds(1000))) {
    error = client.TimedOut() ? Tr("运行中的服务没有应答") : Tr("运行中的服务已停止");
    return false;
  }
  const json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    error = Tr("运行中的服务的应答无法识别");
    return false;
  }
  // A refusal of the connection itself (too many, idle) answers no request.
  if (!reply.contains("reply")) {
    error = Tr("运行中的服务拒绝了连接：") + reply.value("error", std::string());
    return false;
  }
  done = reply.value("ok", false);
  cardNo = reply.value("card", int64_t{0});
  return true;
}

bool TServiceLink::ReadCard(int encoder, bool& done, int64_t& cardNo, std::string& error) {
  return Ask(json{{"cmd", "read-card"}, {"encoder", encoder}}.dump(), done, cardNo, error);
}

bool TServiceLink::WriteCard(int encoder, const TTestCard& card, bool& done, int64_t& cardNo, std::string& error) {
  const json request = {{"cmd", "write-card"}, {"encoder", encoder},         {"building", card.Building},
                        {"floor", card.Floor}, {"room", card.Room},          {"check_in", card.CheckIn},
                        {"check_out", card.CheckOut}, {"copy", card.IsCopy}};
  return Ask(request.dump(-1, ' ', false, json::error_handler_t::replace), done, cardNo, error);
}
