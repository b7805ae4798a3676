#include "EncoderRoutingUnit.h"

#include <memory>
#include <mutex>

#include "GlobalUnit.h"
#include "OptionUnit.h"

namespace {
std::mutex RoutesMutex;
// Replaced whole, never changed in place: a request keeps the table it took.
std::shared_ptr<const TEncoderRoutes> Routes = std::make_shared<const TEncoderRoutes>();
}  // namespace

TEncoderRoutes EncoderRoutesFromOptions(const TPeerFilter::TResolver& resolve, std::vector<std::string>* unresolved) {
  std::vector<std::pair<int, std::string>> lists;
  if (Option != nullptr) {
    const auto lock = Option->LockFields();
    for (const TEncoderOption& e : Option->Encoders) lists.emplace_back(e.Number, e.Workstations);
  }
  TEncoderRoutes routes;
  for (const auto& [number, list] : lists) {
    std::vector<std::string> missing;
    TPeerFilter filter = TPeerFilter::FromList(list, resolve, &missing);
    // A workstation is named to be routed; loopback is no wildcard here.
    filter.SetTrustLoopback(false);
    if (unresolved != nullptr)
      for (const auto& name : missing) unresolved->push_back(std::to_string(number) + ":" + name);
    routes.emplace_back(number, std::move(filter));
  }
  return routes;
}

void SetEncoderRoutes(TEncoderRoutes routes) {
  auto table = std::make_shared<const TEncoderRoutes>(std::move(routes));
  std::lock_guard lock(RoutesMutex);
  Routes = std::move(table);
}

int EncoderForPeer(const std::string& peerAddress) {
  std::shared_ptr<const TEncoderRoutes> table;
  {
    std::lock_guard lock(RoutesMutex);
    table = Routes;
  }
  if (table->empty()) return 1;
  asio::error_code ec;
  const asio::ip::address peer = asio::ip::make_address(peerAddress, ec);
  if (ec) return 1;
  for (const auto& [number, filter] : *table)
    if (filter.Allows(peer)) return number;
  return 1;
}

std::string AllWorkstations() {
  std::string all;
  if (Option == nullptr) return all;  // no option file loaded: encoder 1 alone
  const auto lock = Option->LockFields();
  for (const TEncoderOption& e : Option->Encoders) {
    if (e.Workstations.empty()) continue;
    if (!all.empty()) all += ",";
    all += e.Workstations;
  }
  return all;
}
