#include "ControlProtocolUnit.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct TStateName {
  TEncoderState State;
  const char* Name;
};
constexpr TStateName kStateNames[] = {
    {TEncoderState::Unknown, "unknown"},     {TEncoderState::Open, "open"},
    {TEncoderState::NotOpen, "not-open"},    {TEncoderState::NotAnswering, "not-answering"},
    {TEncoderState::Closed, "closed"},
};

struct TFiasStateName {
  TFiasLinkState State;
  const char* Name;
};
constexpr TFiasStateName kFiasStateNames[] = {
    {TFiasLinkState::Connecting, "connecting"}, {TFiasLinkState::Starting, "starting"},
    {TFiasLinkState::Alive, "alive"},           {TFiasLinkState::Down, "down"},
    {TFiasLinkState::Ended, "ended"},
};

std::string Text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long Number(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string EncoderLine(const json& encoder) {
  std::string line = "encoder " + std::to_string(Number(encoder, "encoder")) + ": " + Text(encoder, "port") + ", " +
                     Text(encoder, "state");
  if (!Text(encoder, "reason").empty()) line += " (" + Text(encoder, "reason") + ")";
  if (Text(encoder, "state") == "not-answering") line += " since " + Text(encoder, "since");
  return line;
}

std::string ListenerLine(const json& listener) {
  const long long port = Number(listener, "port");
  if (port == 0) return "listener: not listening";
  return "listener: port " + std::to_string(port) + ", " + std::to_string(Number(listener, "pms_connections")) +
         " PMS connections";
}

}  // namespace

const char* EncoderStateName(TEncoderState state) {
  for (const TStateName& entry : kStateNames)
    if (entry.State == state) return entry.Name;
  return "unknown";
}

std::optional<TEncoderState> EncoderStateFromName(const std::string& name) {
  for (const TStateName& entry : kStateNames)
    if (name == entry.Name) return entry.State;
  return std::nullopt;
}

const char* FiasLinkStateName(TFiasLinkState state) {
  for (const TFiasStateName& entry : kFiasStateNames)
    if (entry.State == state) return entry.Name;
  return "";
}

std::optional<TFiasLinkState> FiasLinkStateFromName(const std::string& name) {
  for (const TFiasStateName& entry : kFiasStateNames)
    if (name == entry.Name) return entry.State;
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> ParseStampText(const std::string& text) {
  std::tm local{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
  if (end == nullptr || *end != '\0') return std::nullopt;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

void PutOperatorStatus(const TOperatorStatus& status, json& object) {
  object["listener"] = {{"port", status.ListenerPort}, {"pms_connections", status.PmsConnections}};
  json encoders = json::array();
  for (const TEncoderStatus& e : status.Encoders) {
    json encoder = {{"encoder", e.Number}, {"port", e.Port}, {"state", EncoderStateName(e.State)}, {"reason", e.Reason}};
    if (e.State != TEncoderState::Unknown) encoder["since"] = StampText(e.Since);
    encoders.push_back(std::move(encoder));
  }
  object["encoders"] = std::move(encoders);
  object["cards_today"] = status.CardsToday;
  // Present only when a PMS key link is configured.
  if (const TFiasLinkStatus& link = status.FiasLink; link.State != TFiasLinkState::None)
    object["fias"] = {{"state", FiasLinkStateName(link.State)},
                      {"peer", link.Peer},
                      {"reason", link.Reason},
                      {"since", StampText(link.Since)}};
  // Present only when an HTTPS server is configured and listening.
  if (!status.Https.Address.empty())
    object["https"] = {{"listen", status.Https.Address},
                       {"tls", status.Https.Tls},
                       {"certificate_expires", status.Https.CertificateExpiry},
                       {"last_request", status.Https.LastRequest}};
}

TOperatorStatus OperatorStatusFromJson(const json& object) {
  TOperatorStatus status;
  if (const auto listener = object.find("listener"); listener != object.end() && listener->is_object()) {
    status.ListenerPort = static_cast<int>(Number(*listener, "port"));
    status.PmsConnections = static_cast<std::size_t>(std::max(0LL, Number(*listener, "pms_connections")));
  }
  status.Encoders.clear();
  if (const auto encoders = object.find("encoders"); encoders != object.end() && encoders->is_array()) {
    for (const json& encoder : *encoders) {
      if (!encoder.is_object()) continue;
      TEncoderStatus e;
      e.Number = static_cast<int>(Number(encoder, "encoder"));
      e.Port = Text(encoder, "port");
      e.State = EncoderStateFromName(Text(encoder, "state")).value_or(TEncoderState::Unknown);
      e.Reason = Text(encoder, "reason");
      if (const auto since = ParseStampText(Text(encoder, "since"))) e.Since = *since;
      status.Encoders.push_back(std::move(e));
    }
  }
  // Never empty, as the service's own.
  if (status.Encoders.empty()) status.Encoders.push_back(TEncoderStatus{});
  status.CardsToday = static_cast<int>(Number(object, "cards_today"));
  if (const auto fias = object.find("fias"); fias != object.end() && fias->is_object()) {
    if (const auto state = FiasLinkStateFromName(Text(*fias, "state"))) {
      status.FiasLink.State = *state;
      status.FiasLink.Peer = Text(*fias, "peer");
      status.FiasLink.Reason = Text(*fias, "reason");
      if (const auto since = ParseStampText(Text(*fias, "since"))) status.FiasLink.Since = *since;
    }
  }
  if (const auto https = object.find("https"); https != object.end() && https->is_object()) {
    status.Https.Address = Text(*https, "listen");
    status.Https.Tls = https->value("tls", false);
    status.Https.CertificateExpiry = Text(*https, "certificate_expires");
    status.Https.LastRequest = Text(*https, "last_request");
  }
  return status;
}

std::string StatusText(const json& object) {
  std::string text = "quarvel " + Text(object, "version") + ", program folder " + Text(object, "home") + "\n";
  if (const auto listener = object.find("listener"); listener != object.end()) text += ListenerLine(*listener) + "\n";
  if (const auto encoders = object.find("encoders"); encoders != object.end() && encoders->is_array())
    for (const json& encoder : *encoders) text += EncoderLine(encoder) + "\n";
  if (const auto fias = object.find("fias"); fias != object.end() && fias->is_object())
    text += "FIAS link: " + Text(*fias, "peer") + ", " + Text(*fias, "state") +
            (Text(*fias, "reason").empty() ? std::string() : " (" + Text(*fias, "reason") + ")") + " since " +
            Text(*fias, "since") + "\n";
  if (const auto https = object.find("https"); https != object.end() && https->is_object()) {
    const bool tls = https->value("tls", false);
    text += std::string(tls ? "HTTPS" : "HTTP (loopback, behind a proxy)") + " server: " + Text(*https, "listen");
    if (tls) text += ", certificate expires " + Text(*https, "certificate_expires");
    text += ", last request: " + (Text(*https, "last_request").empty() ? std::string("none") : Text(*https, "last_request")) + "\n";
  }
  text += "cards today: " + std::to_string(Number(object, "cards_today")) + "\n";
  if (const auto store = object.find("record_store"); store != object.end() && store->is_object()) {
    const std::string kind = Text(*store, "kind");
    text += "record store: " + (kind == "none" ? std::string("none") : kind + " " + Text(*store, "location")) + "\n";
  }
  return text;
}

std::string StatusSummary(const json& object) {
  std::string line;
  if (const auto encoders = object.find("encoders"); encoders != object.end() && encoders->is_array())
    for (const json& encoder : *encoders) line += EncoderLine(encoder) + "; ";
  if (const auto listener = object.find("listener"); listener != object.end()) line += ListenerLine(*listener) + "; ";
  line += "cards today " + std::to_string(Number(object, "cards_today"));
  return line;
}
