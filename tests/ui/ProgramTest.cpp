// quarvel itself, started without --headless: the window's start-up path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Listening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProgramTest, WindowStartsAndListensWithoutAnEncoder) {
  TempDir home;
  const int port = FreeLoopbackPort();
  // A port that cannot open: the window opens and listens all the same.
  WriteAll(home.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                        "\r\n[DoorlockOption]\r\nPortName=" + home.File("no-encoder") + "\r\n");
  ChildProcess quarvel({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", QUARVEL_BIN, "--home", home.Folder()},
                       home.File("out"), home.File("err"));
  EXPECT_TRUE(Listening(port, 20s)) << quarvel.Err();
  EXPECT_TRUE(quarvel.Running()) << quarvel.Err();
}

TEST(ProgramTest, WithoutADisplayTheWindowIsRefusedPlainly) {
  TempDir home;
  ChildProcess quarvel({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", QUARVEL_BIN,
                        "--home", home.Folder()},
                       home.File("out"), home.File("err"));
  EXPECT_EQ(quarvel.Wait(20s), 2);
  EXPECT_EQ(quarvel.Err(), "quarvel: no display for the operator window; use --headless\n");
  EXPECT_FALSE(std::filesystem::exists(home.File("Option.ini"))) << "nothing starts before the platform";
}

}  // namespace
