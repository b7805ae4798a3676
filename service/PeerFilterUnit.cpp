#include "PeerFilterUnit.h"

#include <algorithm>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace {

// A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; compare them as IPv4.
asio::ip::address Canonical(const asio::ip::address& address) {
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    // Scope ids differ between the listed form and the accepted one; the bytes decide.
    return asio::ip::address_v6(v6.to_bytes());
  }
  return address;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

TPeerFilter TPeerFilter::FromList(std::string_view list, const TResolver& resolve,
                                  std::vector<std::string>* unresolved) {
  TPeerFilter filter;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      filter.AllowAny();
      continue;
    }
    const std::string name(entry);
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(name, ec);
    if (!ec) {
      filter.Allow(address);
      continue;
    }
    const std::vector<asio::ip::address> found = resolve ? resolve(name) : std::vector<asio::ip::address>{};
    if (found.empty() && unresolved != nullptr) unresolved->push_back(name);
    for (const auto& a : found) filter.Allow(a);
  }
  return filter;
}

void TPeerFilter::Allow(const asio::ip::address& address) {
  const asio::ip::address canonical = Canonical(address);
  if (std::find(allowed_.begin(), allowed_.end(), canonical) == allowed_.end()) allowed_.push_back(canonical);
}

bool TPeerFilter::Allows(const asio::ip::address& peer) const {
  if (any_) return true;
  const asio::ip::address canonical = Canonical(peer);
  if (trustLoopback_ && canonical.is_loopback()) return true;
  return std::find(allowed_.begin(), allowed_.end(), canonical) != allowed_.end();
}

std::vector<asio::ip::address> TPeerFilter::ResolveHostName(const std::string& name) {
  std::vector<asio::ip::address> found;
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  asio::error_code ec;
  const auto results = resolver.resolve(name, "", ec);
  if (ec) return found;
  for (const auto& entry : results) found.push_back(entry.endpoint().address());
  return found;
}
