// Which peers may talk to the listener: loopback always, plus the hosts the
// hotel lists. A pure matcher; resolving names is the caller's part.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

class TPeerFilter {
 public:
  // Addresses of a host name; empty when the name does not resolve.
  using TResolver = std::function<std::vector<asio::ip::address>(const std::string& name)>;

  // Builds the filter from "addr, name, *" (whitespace around entries
  // ignored, empty entries skipped). Names that give no address are skipped
  // and appended to `unresolved` when it is given.
  static TPeerFilter FromList(std::string_view list, const TResolver& resolve,
                              std::vector<std::string>* unresolved = nullptr);

  // The system resolver (blocking).
  static std::vector<asio::ip::address> ResolveHostName(const std::string& name);

  void Allow(const asio::ip::address& address);
  void AllowAny() { any_ = true; }
  // Loopback peers pass without being listed; turned off only to exercise
  // the refusal path on a loopback-only test machine.
  void SetTrustLoopback(bool trust) { trustLoopback_ = trust; }

  bool Allows(const asio::ip::address& peer) const;

 private:
  bool any_ = false;
  bool trustLoopback_ = true;
  std::vector<asio::ip::address> allowed_;  // v4-mapped forms stored as IPv4
};
