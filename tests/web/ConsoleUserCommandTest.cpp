// quarvel --console-user add|passwd|remove as run from a shell: the users
// file it leaves, its mode, and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "ConsoleUserUnit.h"
#include "PasswordUnit.h"
#include "TempDir.h"

namespace {

// Runs the built quarvel binary through the shell, then judges it by exit status and by the users
// file it leaves in a temp folder. Run feeds the password and returns the status; Users loads the
// same file back in-process, so roles and hashes can be checked. Runs within a test share that
// folder, so their order matters: each starts from what the last one left.
class ConsoleUserCommandTest : public ::testing::Test {
 protected:
  // The exit status of quarvel --console-user ARGS with `input` on standard input.
  int Run(const std::string& args, const std::string& input) {
    WriteAll(dir.File("stdin"), input);
    const std::string command = std::string(QUARVEL_BIN) + " --console-user " + args + " --home " + dir.Folder() +
                                " <" + dir.File("stdin") + " >/dev/null 2>" + dir.File("stderr");
    const int status = std::system(command.c_str());
    // A child ended by a signal has no exit status; -1 matches none of the expected 0, 1 and 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<TConsoleUser> Users() {
    std::vector<TConsoleUser> users;
    std::string error;
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_TRUE(LoadConsoleUsers(dir.Folder(), users, error)) << error;
    return users;
  }
  TempDir dir;
};

TEST_F(ConsoleUserCommandTest, AddsChangesAndRemovesUsersInAFileOnlyTheServiceGroupReads) {
  ASSERT_EQ(Run("add wang --role admin", "first secret\n"), 0) << ReadAll(dir.File("stderr"));
  ASSERT_EQ(Run("add li", "  li's secret \n"), 0);
  struct stat st {};
  ASSERT_EQ(stat(ConsoleUsersPath(dir.Folder()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<TConsoleUser> users = Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Role, TConsoleRole::Admin);
  EXPECT_EQ(users[1].Role, TConsoleRole::Desk);
  EXPECT_TRUE(VerifyPassword(users[0].Hash, "first secret"));
  // Blanks around a typed password are dropped, as everywhere else.
  EXPECT_TRUE(VerifyPassword(users[1].Hash, "li's secret"));
  // Both typed passwords contain "secret", so one search covers both.
  EXPECT_EQ(ReadAll(ConsoleUsersPath(dir.Folder())).find("secret"), std::string::npos);

  EXPECT_EQ(Run("add wang", "again\n"), 1);
  ASSERT_EQ(Run("passwd wang --role desk", "second secret\n"), 0);
  users = Users();
  EXPECT_EQ(users[0].Role, TConsoleRole::Desk);
  EXPECT_TRUE(VerifyPassword(users[0].Hash, "second secret"));
  // passwd keeps the role unless told.
  ASSERT_EQ(Run("passwd li", "third\n"), 0);
  EXPECT_EQ(Users()[1].Role, TConsoleRole::Desk);

  ASSERT_EQ(Run("remove wang", ""), 0);
  ASSERT_EQ(Users().size(), 1u);
  EXPECT_EQ(Users()[0].Name, "li");
  EXPECT_EQ(Run("remove wang", ""), 1);
}

TEST_F(ConsoleUserCommandTest, RefusesBadArgumentsAndMissingPasswordsChangingNothing) {
  ASSERT_EQ(Run("add wang", "secret\n"), 0);
  // Compared whole after each case, so even a rewrite with an equal user list but a new hash would
  // show.
  const std::string before = ReadAll(ConsoleUsersPath(dir.Folder()));
  struct TCase {
    const char* args;
    const char* input;
    int status;
  };
  // Status 2 marks a command wrong in form: a colon in the name, no name, an unknown role, an
  // option remove does not take, an unknown verb. Status 1 marks a well-formed one that cannot be
  // carried out, here for an empty or blank password or an unknown user.
  for (const TCase& c : {TCase{"add a:b", "x\n", 2}, TCase{"add", "x\n", 2}, TCase{"add zhao --role boss", "x\n", 2},
                         TCase{"remove wang --role admin", "", 2}, TCase{"rename wang", "x\n", 2},
                         TCase{"add zhao", "", 1}, TCase{"add zhao", "   \n", 1}, TCase{"passwd nobody", "x\n", 1}}) {
    EXPECT_EQ(Run(c.args, c.input), c.status) << c.args;
    EXPECT_EQ(ReadAll(ConsoleUsersPath(dir.Folder())), before) << c.args;
  }
}

}  // namespace
