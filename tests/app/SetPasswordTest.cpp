// quarvel --set-password as an administrator runs it on a server without a
// display: the new password on a pipe, or typed twice on a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

const std::string kOptions =
    "[SysOption]\r\nPassword=$argon2id$v=19$old\r\nDoorlockPortNo=9001\r\n"
    "[DoorlockOption]\r\nPortName=/dev/encoder\r\nCurrentCardNo=41\r\nDelayMinutes=30\r\n";

class SetPassword : public ::testing::Test {
 protected:
  void SetUp() override { WriteAll(dir.File("Option.ini"), kOptions); }

  std::string StoredPassword() const {
    TSysOption option(dir.File("Option.ini"));
    option.Load();
    return option.Password;
  }
  bool Logged() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      if (entry.path().extension() == ".LOG") return true;
    return false;
  }
  // Runs it with `input` on a pipe, optionally through a wrapper; gives the exit status.
  int Piped(const std::string& input, std::vector<std::string> wrapper = {}) {
    wrapper.insert(wrapper.end(), {QUARVEL_BIN, "--set-password", "--home", dir.Folder()});
    ChildProcess child(wrapper, dir.File("out"), dir.File("err"));
    if (!input.empty()) child.Send(input);
    child.CloseInput();
    const int status = child.Wait(60s);
    out = child.Out();
    err = child.Err();
    return status;
  }

  TempDir dir;
  std::string out, err;
};

TEST_F(SetPassword, OneLineFromAPipeIsStoredAsTheDialogStoresIt) {
  ASSERT_EQ(Piped("  n3w pass 密码 \t"), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "quarvel: administrator password changed in " + dir.File("Option.ini") + "\n");
  const std::string stored = StoredPassword();
  EXPECT_TRUE(IsHashedPassword(stored)) << stored;
  // The prompt takes its entry without the blanks around it, as the dialog stored it.
  EXPECT_TRUE(VerifyPassword(stored, "n3w pass 密码"));
  EXPECT_FALSE(VerifyPassword(stored, DefaultAdminPassword()));
  const std::string options = ReadAll(dir.File("Option.ini"));
  EXPECT_EQ(options.find("n3w"), std::string::npos);
  for (const char* kept : {"DoorlockPortNo=9001\r\n", "PortName=/dev/encoder\r\n", "CurrentCardNo=41\r\n", "DelayMinutes=30\r\n"})
    EXPECT_NE(options.find(kept), std::string::npos) << kept << " lost:\n" << options;
  EXPECT_FALSE(Logged());
}

TEST_F(SetPassword, NothingChangesWithoutAUsablePasswordOrFile) {
  // A file that cannot be read; root reads anything, so without its override.
  const std::vector<std::string> withoutOverride =
      geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                                "--inh-caps=-dac_override,-dac_read_search"}
                     : std::vector<std::string>{};
  struct Case {
    const char* name;
    std::string input;
    mode_t mode;
    std::vector<std::string> wrapper;
    std::string reason;
  } cases[] = {
      {"no input", "", 0644, {}, "standard input holds no password"},
      {"blanks only", "   ", 0644, {}, "the password is empty"},
      {"unreadable", "secret", 0200, withoutOverride, dir.File("Option.ini") + " cannot be read (Permission denied)"},
      {"read-only", "secret", 0444, {}, dir.File("Option.ini") + " cannot be written (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(dir.File("Option.ini").c_str(), c.mode), 0);
    EXPECT_EQ(Piped(c.input, c.wrapper), 1);
    EXPECT_EQ(err, "quarvel: " + c.reason + "; the administrator password is not changed\n");
    EXPECT_EQ(out, "");
    ASSERT_EQ(chmod(dir.File("Option.ini").c_str(), 0644), 0);
    EXPECT_EQ(ReadAll(dir.File("Option.ini")), kOptions);
  }
  EXPECT_FALSE(Logged());
}

// Root sets the password on a folder that the service's user owns; that user
// may put a link at Option.ini before the run or while it waits for the
// password. Nothing outside the folder changes owner or content, and a new
// file is the folder owner's, readable by its group only.
TEST_F(SetPassword, AsRootNothingOutsideTheFolderChangesOwnerOrContent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOwner = 64123;
  constexpr gid_t kGroup = 64124;
  TempDir outside;
  const std::string target = outside.File("root-only");
  WriteAll(target, kOptions);  // shaped like an option file: a followed link would be rewritten
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const auto infoOf = [](const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return std::tuple(st.st_uid, st.st_gid, st.st_mode, S_ISLNK(st.st_mode) ? "<link>" : ReadAll(path));
  };
  const auto targetBefore = infoOf(target);
  ASSERT_EQ(chown(dir.Path().c_str(), kOwner, kGroup), 0);
  const std::string ini = dir.File("Option.ini");

  std::filesystem::remove(ini);
  ASSERT_EQ(Piped("s3cret", {"/bin/sh", "-c", "umask 0; exec \"$@\"", "sh"}), 0) << err;
  const auto [uid, gid, mode, content] = infoOf(ini);
  EXPECT_EQ(uid, kOwner);
  EXPECT_EQ(gid, kGroup);
  EXPECT_EQ(mode, S_IFREG | 0640);
  EXPECT_TRUE(VerifyPassword(StoredPassword(), "s3cret"));

  std::filesystem::remove(ini);
  ASSERT_EQ(symlink(target.c_str(), ini.c_str()), 0);
  EXPECT_EQ(Piped("s3cret"), 1);
  EXPECT_EQ(err, "quarvel: " + ini + " cannot be read (a link, which is not followed); the administrator password is "
                 "not changed\n");
  EXPECT_EQ(infoOf(target), targetBefore);

  // Planted after the checks, while the command waits for the password.
  std::filesystem::remove(ini);
  ChildProcess child({QUARVEL_BIN, "--set-password", "--home", dir.Folder()}, dir.File("out"), dir.File("err"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(symlink(target.c_str(), ini.c_str()), 0);
  child.Send("s3cret");
  child.CloseInput();
  EXPECT_EQ(child.Wait(60s), 1) << child.Err();
  EXPECT_EQ(infoOf(target), targetBefore);
  EXPECT_EQ(std::get<3>(infoOf(ini)), "<link>");
}

// On a terminal: asked twice, never echoed.
class OnTerminal {
 public:
  explicit OnTerminal(const std::string& folder) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl(QUARVEL_BIN, QUARVEL_BIN, "--set-password", "--home", folder.c_str(), nullptr);
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Reads what the terminal shows until `text` appears (or, with "", to the end).
  bool ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (text.empty() || screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) return text.empty();  // EIO: the program has ended
      screen_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  int Status() {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  const std::string& Screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string screen_;
};

TEST_F(SetPassword, TerminalAsksTwiceWithoutEcho) {
  {
    OnTerminal tty(dir.Folder());
    ASSERT_TRUE(tty.ReadUntil("New administrator password: ")) << tty.Screen();
    tty.Type("Tiger lily 7\n");
    ASSERT_TRUE(tty.ReadUntil("Repeat it: ")) << tty.Screen();
    tty.Type("Tiger lily 7\n");
    tty.ReadUntil("");
    EXPECT_EQ(tty.Status(), 0) << tty.Screen();
    EXPECT_EQ(tty.Screen().find("Tiger"), std::string::npos) << tty.Screen();
    EXPECT_NE(tty.Screen().find("administrator password changed"), std::string::npos) << tty.Screen();
  }
  const std::string stored = StoredPassword();
  EXPECT_TRUE(VerifyPassword(stored, "Tiger lily 7"));

  OnTerminal tty(dir.Folder());
  ASSERT_TRUE(tty.ReadUntil("New administrator password: ")) << tty.Screen();
  tty.Type("one\n");
  ASSERT_TRUE(tty.ReadUntil("Repeat it: ")) << tty.Screen();
  tty.Type("two\n");
  tty.ReadUntil("");
  EXPECT_EQ(tty.Status(), 1);
  EXPECT_NE(tty.Screen().find("the two entries differ; the administrator password is not changed"), std::string::npos)
      << tty.Screen();
  EXPECT_EQ(StoredPassword(), stored);
  EXPECT_FALSE(Logged());
}

}  // namespace
