#include "EncoderRoutingUnit.h"

#include <gtest/gtest.h>

#include "GlobalUnit.h"
#include "OptionUnit.h"
#include "TempDir.h"

namespace {

TEST(EncoderRouting, PeerGoesToTheFirstEncoderThatListsItElseToEncoderOne) {
  TempDir dir;
  WriteAll(dir.File("Option.ini"),
           "[Encoder2]\r\nWorkstations=127.0.0.2, desk.invalid\r\n"
           "[Encoder3]\r\nWorkstations=10.1.1.3,127.0.0.2\r\n"
           "[Encoder4]\r\nPortName=COM4\r\n");
  TOption option(dir.File("Option.ini"));
  option.LoadEncoders(false, "127.0.0.1", 9873);
  Option = &option;
  std::vector<std::string> unresolved;
  SetEncoderRoutes(EncoderRoutesFromOptions(
      [](const std::string&) { return std::vector<asio::ip::address>{}; }, &unresolved));
  EXPECT_EQ(unresolved, std::vector<std::string>{"2:desk.invalid"});
  EXPECT_EQ(AllWorkstations(), "127.0.0.2, desk.invalid,10.1.1.3,127.0.0.2");

  const std::pair<const char*, int> cases[] = {
      {"127.0.0.2", 2},        {"::ffff:127.0.0.2", 2},  // a dual-stack socket's form of it
      {"10.1.1.3", 3},         {"127.0.0.1", 1},        // loopback is not a workstation unless listed
      {"10.1.1.4", 1},         {"not an address", 1},
  };
  for (const auto& [peer, encoder] : cases) EXPECT_EQ(EncoderForPeer(peer), encoder) << peer;

  SetEncoderRoutes({});
  EXPECT_EQ(EncoderForPeer("127.0.0.2"), 1);
  Option = nullptr;
}

}  // namespace
