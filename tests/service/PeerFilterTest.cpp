/*
 * Checks which peer addresses an allowed-hosts list lets in, and which names of such a list are
 * reported as unresolved. Both tests build the filter through TPeerFilter::FromList with
 * FakeResolve as its lookup, so the results do not hang on DNS or on the machine's own host names.
 * The table test sets the loopback trust once the list is parsed, then asks about one address per
 * case.
 */
#include "PeerFilterUnit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<asio::ip::address> FakeResolve(const std::string& name) {
  // One name with an address of each family, so a filter that kept just the first result would
  // fail the fd00::5 case.
  static const std::map<std::string, std::vector<std::string>> kHosts = {
      {"pms.hotel", {"10.1.2.3", "fd00::5"}},
  };
  std::vector<asio::ip::address> found;
  // An unknown name gives an empty vector rather than an exception; that is how gone.hotel comes
  // to count as unresolved.
  if (auto it = kHosts.find(name); it != kHosts.end())
    for (const auto& a : it->second) found.push_back(asio::ip::make_address(a));
  return found;
}

struct FilterCase {
  const char* list;
  bool trustLoopback;
  const char* peer;
  bool allowed;
};

class PeerFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PeerFilterTable, Allows) {
  const FilterCase& c = GetParam();
  TPeerFilter filter = TPeerFilter::FromList(c.list, &FakeResolve);
  filter.SetTrustLoopback(c.trustLoopback);
  EXPECT_EQ(filter.Allows(asio::ip::make_address(c.peer)), c.allowed)
      << "list \"" << c.list << "\", peer " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerFilterTable,
    ::testing::Values(
        // Loopback in every form passes without being listed.
        FilterCase{"", true, "127.0.0.1", true}, FilterCase{"", true, "127.200.1.9", true},
        FilterCase{"", true, "::1", true}, FilterCase{"", true, "::ffff:127.0.0.1", true},
        FilterCase{"", true, "10.1.2.3", false}, FilterCase{"", true, "::ffff:10.1.2.3", false},
        FilterCase{"", true, "128.0.0.1", false},
        // Listed addresses, in either IPv4 spelling on either side.
        FilterCase{"10.1.2.3", true, "10.1.2.3", true}, FilterCase{"10.1.2.3", true, "10.1.2.4", false},
        FilterCase{"10.1.2.3", true, "::ffff:10.1.2.3", true},
        FilterCase{"::ffff:10.1.2.3", true, "10.1.2.3", true},
        FilterCase{" 10.0.0.1 ,\t10.1.2.3 \r\n", true, "10.1.2.3", true},
        FilterCase{",, ,", true, "10.1.2.3", false},
        // Names stand for every address they resolve to.
        FilterCase{"pms.hotel", true, "10.1.2.3", true}, FilterCase{"pms.hotel", true, "fd00::5", true},
        FilterCase{"gone.hotel, 10.9.9.9", true, "10.9.9.9", true},
        FilterCase{"10.1.2.0/24", true, "10.1.2.3", false},
        FilterCase{"10.0.0.1, *", true, "203.0.113.7", true},
        // With loopback not trusted, it passes only when listed.
        FilterCase{"", false, "127.0.0.1", false}, FilterCase{"127.0.0.1", false, "127.0.0.1", true},
        FilterCase{"127.0.0.1", false, "::ffff:127.0.0.1", true}, FilterCase{"*", false, "127.0.0.1", true}));

TEST(PeerFilter, ReportsEachNameThatDoesNotResolve) {
  std::vector<std::string> unresolved;
  TPeerFilter::FromList("gone.hotel, 10.1.2.3 ,pms.hotel, other.gone ", &FakeResolve, &unresolved);
  EXPECT_EQ(unresolved, (std::vector<std::string>{"gone.hotel", "other.gone"}));
}

}  // namespace
