// The driver against encoder-sim behind a simulated serial device server
// (tcp://): the same frames and answers as on a serial line, the connection
// lost and made again, servers that are not there.
#include "brenlo.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "EncoderSimFixture.h"
#include "Ports.h"

namespace {

const Bytes kReadFrame = FromHex("53 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6C 44 5A");
const Bytes kWorkedBlock = FromHex("FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01");
const Bytes kWorkedFrame =
    FromHex("53 33 FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01 00 00 00 00 00 00 00 6C FE 5A");

int32_t Write(int32_t handle) { return card_write(handle, kWorkedBlock.data(), 1); }

TEST(DeviceServer, ExchangesTheSerialFramesAndHoldsTheServerExclusively) {
  TempDir dir;
  EncoderSim sim(dir, "server", OverTcp{});
  ASSERT_TRUE(sim.Ready()) << sim.Process().Err();
  ASSERT_TRUE(sim.Command("blank"));
  const int32_t handle = comm_open(sim.Link().c_str());
  ASSERT_GE(handle, 0) << sim.Link() << ": " << std::strerror(errno);

  EXPECT_EQ(Write(handle), BRENLO_CARD_WRITTEN);
  std::array<uint8_t, 30> answer{};
  EXPECT_EQ(card_read(handle, answer.data()), -1);
  EXPECT_EQ(Hex(Bytes(answer.begin() + 15, answer.begin() + 18)), "00 00 02");
  EXPECT_EQ(answer[27], 0);
  ASSERT_EQ(sim.Received().size(), 2u);
  EXPECT_EQ(Hex(sim.Received()[0]), Hex(kWorkedFrame));
  EXPECT_EQ(Hex(sim.Received()[1]), Hex(kReadFrame));

  // A second open of the same server fails as a second open of a port does.
  errno = 0;
  EXPECT_EQ(comm_open(sim.Link().c_str()), -1);
  EXPECT_EQ(errno, EBUSY);

  // An answer that comes after the look is drained before the next frame goes out.
  ASSERT_TRUE(sim.Command("late"));
  EXPECT_EQ(Write(handle), 0);
  EXPECT_EQ(Write(handle), BRENLO_CARD_WRITTEN);

  EXPECT_NE(comm_close(handle), 0);
  EXPECT_EQ(card_read(handle, answer.data()), 0);  // a closed handle is no handle
  EXPECT_EQ(comm_close(handle), 0);
}

TEST(DeviceServer, LostConnectionIsMadeAgainAtTheNextExchange) {
  TempDir dir;
  // Held until the end, so that the server comes back on its port and nobody else takes it (see Ports.h).
  const ReservedPort reserved;
  auto sim = std::make_optional<EncoderSim>(dir, "server", OverTcp{reserved.Port()});
  ASSERT_TRUE(sim->Ready());
  const int descriptors = OpenDescriptors();  // with one simulator's pipe, as at the end
  const int port = sim->TcpPort();
  ASSERT_TRUE(sim->Command("blank"));
  const int32_t handle = comm_open(sim->Link().c_str());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(Write(handle), BRENLO_CARD_WRITTEN);

  // The server restarts its side of the connection: the next exchange connects again.
  ASSERT_TRUE(sim->Command("drop"));
  EXPECT_EQ(Write(handle), BRENLO_CARD_WRITTEN);

  // The server goes away: exchanges fail, the handle stays ours.
  sim->Process().Signal(SIGTERM);
  EXPECT_EQ(sim->Process().Wait(5s), 0);
  sim.reset();
  EXPECT_EQ(Write(handle), 0);
  EXPECT_EQ(Write(handle), 0);

  // It comes back on its address: the same handle serves again.
  sim.emplace(dir, "server-again", OverTcp{port});
  ASSERT_TRUE(sim->Ready()) << sim->Process().Err();
  ASSERT_TRUE(sim->Command("blank"));
  EXPECT_EQ(Write(handle), BRENLO_CARD_WRITTEN);
  std::array<uint8_t, 30> answer{};
  EXPECT_EQ(card_read(handle, answer.data()), -1);
  EXPECT_EQ(Hex(Bytes(answer.begin() + 15, answer.begin() + 18)), "00 00 02");

  EXPECT_NE(comm_close(handle), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(DeviceServer, OpenFailsWithTheReasonAndLeavesNothingOpen) {
  const ReservedPort nobody;  // nobody listens there, nor can start to (see Ports.h)
  const int descriptors = OpenDescriptors();
  struct Case {
    std::string name;
    int error;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(nobody.Port()), ECONNREFUSED},
      {"tcp://127.0.0.1", EINVAL},                                       // no port
      {"tcp://127.0.0.1:99999", EINVAL},
      {"tcp://:4001", EINVAL},
      {"tcp://no-such-host.invalid:4001", ENXIO},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(comm_open(c.name.c_str()), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
