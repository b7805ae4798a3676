// The driver against encoder-sim on a real pseudo-terminal: the bytes on the
// line, the answers, the faults, the exclusive open.
#include "brenlo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "EncoderSimFixture.h"

namespace {

const Bytes kReadFrame = FromHex("53 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 6C 44 5A");
// Building 00, floor 01, room 01, 2008-03-05 14:07 to 2008-03-06 12:00, serial 2.
const Bytes kWorkedBlock = FromHex("FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01");
const Bytes kWorkedFrame =
    FromHex("53 33 FF 01 01 08 03 05 14 07 08 03 06 12 00 00 00 02 33 01 00 00 00 00 00 00 00 6C FE 5A");
// Bytes that a terminal left in its default mode would translate, swallow or
// act on: newline, carriage return, XON, XOFF, ^C, DEL, ^Z, ^D, ^\ .
const Bytes kControlBlock = FromHex("FF 0A 0D 11 13 03 7F 1A 04 1C 15 00 0A 11 13 0D 33 01");
const Bytes kControlFrame =
    FromHex("53 33 FF 0A 0D 11 13 03 7F 1A 04 1C 15 00 0A 11 13 0D 33 01 00 00 00 00 00 00 00 6C 7B 5A");
constexpr uint8_t kUntouched = 0xEE;

using Answer = std::array<uint8_t, 30>;

Answer Untouched() {
  Answer a;
  a.fill(kUntouched);
  return a;
}

// One port per case: a simulator, its commands, and the handle.
struct Port {
  Port(const TempDir& dir, const std::string& name) : sim(dir, name) {}
  EncoderSim sim;
  int32_t handle = -1;
};

class BrenloTest : public ::testing::Test {
 protected:
  Port& AddPort(const std::vector<std::string>& commands = {}) {
    ports_.push_back(std::make_unique<Port>(dir_, "encoder" + std::to_string(ports_.size())));
    Port& port = *ports_.back();
    EXPECT_TRUE(port.sim.Ready()) << port.sim.Process().Err();
    for (const auto& c : commands) EXPECT_TRUE(port.sim.Command(c)) << c;
    port.handle = comm_open(port.sim.Link().c_str());
    EXPECT_GE(port.handle, 0) << port.sim.Link();
    return port;
  }
  void TearDown() override {
    for (auto& p : ports_)
      if (p->handle >= 0) comm_close(p->handle);
  }

  TempDir dir_;
  std::vector<std::unique_ptr<Port>> ports_;
};

TEST_F(BrenloTest, WriteSendsItsFrameAndReturnsTheStatusByte) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    Bytes data;
    int32_t type;
    Bytes line;  // the one frame expected on the line
    int32_t status;
    Port* port = nullptr;
    int32_t result = -2;
  };
  const Bytes five = FromHex("01 02 03 04 05");
  std::vector<Case> cases = {
      {"blank card is written", {"blank"}, kWorkedBlock, 1, kWorkedFrame, 0x38},
      {"control bytes pass unchanged", {"blank"}, kControlBlock, 1, kControlFrame, 0x38},
      {"card of another system", {"foreign"}, kWorkedBlock, 1, kWorkedFrame, 0x27},
      {"no card", {}, kWorkedBlock, 1, kWorkedFrame, 0x39},
      {"type 2",
       {"card 12 34 56"},
       five,
       2,
       FromHex("53 50 01 02 03 04 05 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 6C D5 5A"),
       0x38},
      {"other type sends zeros and gets no answer", {"blank"}, kWorkedBlock, 3, Bytes(30, 0), 0},
      {"type 0 too", {"blank"}, kWorkedBlock, 0, Bytes(30, 0), 0},
      {"answer one byte short", {"blank", "length 2"}, kWorkedBlock, 1, kWorkedFrame, 0},
      {"answer one byte long", {"blank", "length 4"}, kWorkedBlock, 1, kWorkedFrame, 0},
      {"no answer", {"blank", "silent"}, kWorkedBlock, 1, kWorkedFrame, 0},
      {"any status byte is handed back", {"answer 00 41 00"}, kWorkedBlock, 1, kWorkedFrame, 0x41},
      {"status 0 looks like no answer", {"answer 53 00 5A"}, kWorkedBlock, 1, kWorkedFrame, 0},
  };
  for (auto& c : cases) c.port = &AddPort(c.commands);
  std::vector<std::function<void()>> jobs;
  for (auto& c : cases) jobs.push_back([&c] { c.result = card_write(c.port->handle, c.data.data(), c.type); });
  RunTogether(jobs);

  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.status) << c.name;
    EXPECT_EQ(c.port->sim.Received(), std::vector<Bytes>{c.line}) << c.name << "\n" << c.port->sim.Trace();
  }
}

TEST_F(BrenloTest, ReadHandsOverThirtyBytesWithByte27ClearedAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    int32_t result;
    Bytes serial;  // answer bytes 15 to 17 when read
    Port* port = nullptr;
    Answer answer = Untouched();
    int32_t got = -2;
  };
  std::vector<Case> cases = {
      {"guest card", {"card 12 34 56"}, -1, FromHex("12 34 56")},
      {"serial bytes a terminal would eat", {"card 11 13 0D"}, -1, FromHex("11 13 0D")},
      {"serial bytes that are not BCD", {"card FF FE FD"}, -1, FromHex("FF FE FD")},
      {"no card", {}, 0, {}},
      {"card of another system", {"foreign"}, 0, {}},
      {"29 bytes", {"card 12 34 56", "length 29"}, 0, {}},
      {"31 bytes", {"card 12 34 56", "length 31"}, 0, {}},
      {"no answer", {"card 12 34 56", "silent"}, 0, {}},
  };
  // Whatever 30 bytes come are handed over as they are, markers and CRC unchecked.
  std::string garbage = "answer";
  Bytes garbageBytes;
  for (int i = 0; i < 30; ++i) {
    garbage += " " + std::to_string(10 + i);  // read as hex
    garbageBytes.push_back(static_cast<uint8_t>(0x10 + (i / 10) * 0x10 + i % 10));
  }
  cases.push_back({"garbage of the right length", {garbage}, -1, {}});

  for (auto& c : cases) c.port = &AddPort(c.commands);
  std::vector<std::function<void()>> jobs;
  for (auto& c : cases) jobs.push_back([&c] { c.got = card_read(c.port->handle, c.answer.data()); });
  RunTogether(jobs);

  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.result) << c.name;
    EXPECT_EQ(c.port->sim.Received(), std::vector<Bytes>{kReadFrame}) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(c.answer, Untouched()) << c.name;
      continue;
    }
    EXPECT_EQ(c.answer[27], 0) << c.name;
    if (!c.serial.empty()) {
      EXPECT_EQ(Bytes(c.answer.begin() + 15, c.answer.begin() + 18), c.serial) << c.name;
      EXPECT_EQ(c.answer[0], 0x53) << c.name;
      EXPECT_EQ(c.answer[29], 0x5A) << c.name;
    }
  }
  Bytes expected = garbageBytes;
  expected[27] = 0;
  EXPECT_EQ(Bytes(cases.back().answer.begin(), cases.back().answer.end()), expected);

  // Each failed exchange purged what it found: the next one works.
  for (auto& c : cases) {
    EXPECT_TRUE(c.port->sim.Command("card 01 02 03"));
    c.answer = Untouched();
  }
  RunTogether(jobs);
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, -1) << c.name << " again";
    EXPECT_EQ(Bytes(c.answer.begin() + 15, c.answer.begin() + 18), FromHex("01 02 03")) << c.name << " again";
  }
}

TEST_F(BrenloTest, WrittenCardReadsBackItsSerialBytes) {
  Port& port = AddPort({"blank"});
  EXPECT_EQ(card_write(port.handle, kWorkedBlock.data(), 1), 0x38);
  Answer answer = Untouched();
  ASSERT_EQ(card_read(port.handle, answer.data()), -1);
  EXPECT_EQ(Bytes(answer.begin() + 15, answer.begin() + 18), FromHex("00 00 02"));
  EXPECT_EQ(Bytes(answer.begin() + 2, answer.begin() + 20), kWorkedBlock);
  EXPECT_EQ(port.sim.Received(), (std::vector<Bytes>{kWorkedFrame, kReadFrame}));
}

// An answer that comes after the wait (the encoder was slow once) must not
// fail the next card: it waited before the next frame went out, so it cannot
// answer it.
TEST_F(BrenloTest, LateAnswerIsDiscardedBeforeTheNextExchange) {
  Port& writer = AddPort({"blank", "late"});
  Port& reader = AddPort({"card 12 34 56", "late"});
  int32_t written[2] = {};
  int32_t read[2] = {};
  Answer answer = Untouched();
  RunTogether({[&] { written[0] = card_write(writer.handle, kWorkedBlock.data(), 1); },
               [&] { read[0] = card_read(reader.handle, answer.data()); }});
  // The late answers are on the line only after the look.
  ASSERT_TRUE(writer.sim.WaitForTrace("tx "));
  ASSERT_TRUE(reader.sim.WaitForTrace("tx "));
  EXPECT_EQ(written[0], 0);
  EXPECT_EQ(read[0], 0);
  EXPECT_EQ(answer, Untouched());

  RunTogether({[&] { written[1] = card_write(writer.handle, kWorkedBlock.data(), 1); },
               [&] { read[1] = card_read(reader.handle, answer.data()); }});
  EXPECT_EQ(written[1], 0x38);
  EXPECT_EQ(read[1], -1);
  EXPECT_EQ(Bytes(answer.begin() + 15, answer.begin() + 18), FromHex("12 34 56"));
  // Each exchange still sent its one frame, and nothing else went on the line.
  EXPECT_EQ(writer.sim.Received(), (std::vector<Bytes>{kWorkedFrame, kWorkedFrame}));
  EXPECT_EQ(reader.sim.Received(), (std::vector<Bytes>{kReadFrame, kReadFrame}));
}

// A process killed in the middle of an exchange leaves the encoder's answer on
// the line; the next process's first exchange must not count it.
TEST_F(BrenloTest, OpenDiscardsWhatWaitsOnTheLine) {
  Port& port = AddPort({"blank", "late"});
  EXPECT_EQ(card_write(port.handle, kWorkedBlock.data(), 1), 0);  // gone before the answer came
  EXPECT_NE(comm_close(port.handle), 0);
  port.handle = -1;
  ASSERT_TRUE(port.sim.WaitForTrace("tx "));

  port.handle = comm_open(port.sim.Link().c_str());
  ASSERT_GE(port.handle, 0);
  int waiting = -1;
  ASSERT_EQ(ioctl(port.handle, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(card_write(port.handle, kWorkedBlock.data(), 1), 0x38);
}

// Flow control that never lets the frame out (hardware flow control left on,
// no CTS from the encoder) must not hold the exchange, and the port lock of
// its caller, for ever. A pseudo-terminal has no CTS line; stopping its output
// holds a write in the same way.
TEST_F(BrenloTest, WriteHeldByFlowControlGivesUpWithinTheWait) {
  Port& port = AddPort({"blank"});
  ASSERT_EQ(tcflow(port.handle, TCOOFF), 0);
  std::atomic<int32_t> result{-2};
  std::thread exchange([&] { result = card_write(port.handle, kWorkedBlock.data(), 1); });
  const auto bound = std::chrono::steady_clock::now() + 5s;  // a failure bound, far beyond the 800 ms
  while (result == -2 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  const bool returned = result != -2;
  ASSERT_EQ(tcflow(port.handle, TCOON), 0);  // lets a blocked write go, so the thread can end
  exchange.join();
  EXPECT_TRUE(returned) << "the write waited for the stopped line";
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(fcntl(port.handle, F_GETFL) & O_NONBLOCK);

  // Nothing of the abandoned frame goes out once the line flows again, and the port works.
  EXPECT_EQ(card_write(port.handle, kWorkedBlock.data(), 1), 0x38);
  EXPECT_EQ(port.sim.Received(), std::vector<Bytes>{kWorkedFrame});
}

TEST_F(BrenloTest, OpenSetsTheLineAndHoldsThePortExclusively) {
  Port& port = AddPort();
  ASSERT_GE(port.handle, 0);
  comm_close(port.handle);
  port.handle = -1;

  // Leave the terminal as another program might: cooked, 9600, hardware flow control.
  {
    const int fd = open(port.sim.Link().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios line{};
    ASSERT_EQ(tcgetattr(fd, &line), 0);
    line.c_iflag |= ICRNL | IXON | IXOFF;
    line.c_oflag |= OPOST | ONLCR;
    line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    line.c_cflag |= CRTSCTS | HUPCL;
    line.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    cfsetspeed(&line, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
    close(fd);
  }

  const int before = OpenDescriptors();
  port.handle = comm_open(port.sim.Link().c_str());
  ASSERT_GE(port.handle, 0);
  termios line{};
  ASSERT_EQ(tcgetattr(port.handle, &line), 0);
  EXPECT_EQ(cfgetospeed(&line), B4800);
  EXPECT_EQ(cfgetispeed(&line), B4800);
  EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(line.c_cflag & CREAD);
  EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_cc[VMIN], 0);
  EXPECT_EQ(line.c_cc[VTIME], 0);
  // Flow control and modem lines stay as they were found.
  EXPECT_TRUE(line.c_cflag & CRTSCTS);
  EXPECT_TRUE(line.c_cflag & HUPCL);
  EXPECT_FALSE(line.c_cflag & CLOCAL);
  EXPECT_TRUE(fcntl(port.handle, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(port.handle, F_GETFL) & O_NONBLOCK);
  int exclusive = 0;
  ASSERT_EQ(ioctl(port.handle, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  // A second open fails, also as root and through the terminal's own name.
  char target[256] = {};
  ASSERT_GT(readlink(port.sim.Link().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(comm_open(port.sim.Link().c_str()), -1);
  EXPECT_EQ(comm_open(target), -1);
  EXPECT_EQ(OpenDescriptors(), before + 1);

  // The first handle still works.
  ASSERT_TRUE(port.sim.Command("card 12 34 56"));
  Answer answer = Untouched();
  EXPECT_EQ(card_read(port.handle, answer.data()), -1);

  // Closing gives up both holds: others may open and see no exclusive flag.
  EXPECT_NE(comm_close(port.handle), 0);
  port.handle = -1;
  EXPECT_EQ(OpenDescriptors(), before);
  const int other = open(target, O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);

  // Another program's lock keeps us out.
  EXPECT_EQ(comm_open(target), -1);
  close(other);
  port.handle = comm_open(target);
  EXPECT_GE(port.handle, 0);
}

TEST_F(BrenloTest, FailedOpensLeaveNothingOpen) {
  const std::string file = dir_.File("plain-file");
  WriteAll(file, "not a terminal");
  const int before = OpenDescriptors();
  for (const std::string& name :
       {dir_.File("missing"), file, dir_.Path().string(), std::string("COM999999999"), std::string("")})
    EXPECT_EQ(comm_open(name.c_str()), -1) << name;
  EXPECT_EQ(comm_open(nullptr), -1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(BrenloTest, BadHandlesAndNullPointersFailWithoutTouchingAnything) {
  Port& port = AddPort({"card 12 34 56"});
  Answer answer = Untouched();

  EXPECT_EQ(card_read(port.handle, nullptr), 0);
  EXPECT_EQ(card_write(port.handle, nullptr, 1), 0);
  EXPECT_EQ(card_write(port.handle, nullptr, 3), 0);
  for (int32_t bad : {-1, -2, 1 << 20}) {
    EXPECT_EQ(card_read(bad, answer.data()), 0) << bad;
    EXPECT_EQ(card_write(bad, kWorkedBlock.data(), 1), 0) << bad;
    EXPECT_EQ(comm_close(bad), 0) << bad;
  }
  EXPECT_EQ(answer, Untouched());

  // A stale handle that now names an ordinary file: the file stays as it was.
  const std::string path = dir_.File("log");
  WriteAll(path, "log line\n");
  const int file = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(card_write(file, kWorkedBlock.data(), 1), 0);
  EXPECT_EQ(card_read(file, answer.data()), 0);
  EXPECT_EQ(comm_close(file), 0);
  EXPECT_GE(fcntl(file, F_GETFD), 0);  // still open
  close(file);
  EXPECT_EQ(ReadAll(path), "log line\n");

  // None of that reached the line; the port still works.
  EXPECT_EQ(card_read(port.handle, answer.data()), -1);
  EXPECT_EQ(port.sim.Received(), std::vector<Bytes>{kReadFrame});

  const int32_t closed = port.handle;
  EXPECT_NE(comm_close(closed), 0);
  port.handle = -1;
  EXPECT_EQ(comm_close(closed), 0);
  EXPECT_EQ(card_read(closed, answer.data()), 0);
}

TEST_F(BrenloTest, PortThatVanishesMidExchangeFailsAndClosesCleanly) {
  Port& port = AddPort({"card 12 34 56", "delay 400"});
  const int before = OpenDescriptors();
  Answer answer = Untouched();
  int32_t got = -2;
  std::thread exchange([&] { got = card_read(port.handle, answer.data()); });
  ASSERT_TRUE(port.sim.WaitForTrace("rx "));
  port.sim.Process().Send("quit");
  EXPECT_EQ(port.sim.Process().Wait(5s), 0);
  exchange.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(answer, Untouched());

  // The terminal has hung up: exchanges keep failing, closing still works.
  // The device's own error says that nothing of the frame went out.
  EXPECT_EQ(card_write(port.handle, kWorkedBlock.data(), 1), 0);
  EXPECT_TRUE(errno == EIO || errno == ENXIO || errno == ENODEV) << errno;
  EXPECT_NE(comm_close(port.handle), 0);
  port.handle = -1;
  EXPECT_EQ(OpenDescriptors(), before - 1);

  // A new encoder behind the same name is reachable again.
  EncoderSim again(dir_, "again", port.sim.Link());
  ASSERT_TRUE(again.Ready());
  ASSERT_TRUE(again.Command("card 65 43 21"));
  port.handle = comm_open(again.Link().c_str());
  ASSERT_GE(port.handle, 0);
  EXPECT_EQ(card_read(port.handle, answer.data()), -1);
  EXPECT_EQ(Bytes(answer.begin() + 15, answer.begin() + 18), FromHex("65 43 21"));
}

TEST(EncoderSim, RefusesMalformedRequests) {
  TempDir dir;
  EncoderSim sim(dir, "encoder");
  ASSERT_TRUE(sim.Ready());
  ASSERT_TRUE(sim.Command("card 12 34 56"));
  const int fd = open(sim.Link().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios line{};
  ASSERT_EQ(tcgetattr(fd, &line), 0);
  cfmakeraw(&line);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);

  struct Case {
    Bytes request;
    const char* reject;
  };
  Bytes badCrc = kReadFrame;
  badCrc[28] ^= 1;
  Bytes badStart = kReadFrame;
  badStart[0] = 0x54;
  Bytes badTrailer = kReadFrame;
  badTrailer[27] = 0;
  Bytes unknownCommand = kReadFrame;
  unknownCommand[1] = 0x41;
  unknownCommand[28] = Crc(Bytes(unknownCommand.begin() + 1, unknownCommand.begin() + 28));
  const std::vector<Case> cases = {
      {badCrc, "reject crc"},
      {badStart, "reject markers"},
      {badTrailer, "reject markers"},
      {unknownCommand, "reject command 41"},
      {Bytes(kReadFrame.begin(), kReadFrame.begin() + 29), "reject length 29"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
    // The short one ends only after a pause: wait before sending more.
    EXPECT_TRUE(sim.WaitForTrace(c.reject)) << c.reject;
    expected.push_back("rx " + Hex(c.request));
    expected.push_back(c.reject);
  }
  ASSERT_EQ(write(fd, kReadFrame.data(), kReadFrame.size()), 30);
  EXPECT_TRUE(sim.WaitForTrace("tx 53 39"));
  close(fd);
  expected.push_back("rx " + Hex(kReadFrame));
  expected.push_back("tx 53 39 FF 00 00 00 00 00 00 00 00 00 00 00 00 12 34 56 33 01 00 00 00 00 00 00 00 6C " +
                     Hex({Crc(FromHex("39 FF 00 00 00 00 00 00 00 00 00 00 00 00 12 34 56 33 01 00 00 00 00 00 00 00 6C"))}) +
                     " 5A");
  EXPECT_EQ(Lines(sim.Trace()), expected);
  EXPECT_FALSE(sim.Command("fly away"));
}

}  // namespace
