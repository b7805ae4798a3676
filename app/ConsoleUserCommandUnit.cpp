#include "ConsoleUserCommandUnit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ConsoleUserUnit.h"
#include "PasswordUnit.h"
#include "SetPasswordUnit.h"

namespace {
int Fail(const std::string& reason) {
  std::fprintf(stderr, "quarvel: %s\n", reason.c_str());
  return 1;
}
}  // namespace

int ConsoleUserCommand(const std::string& programFolder, const std::string& action, const std::string& name,
                       const std::string& role) {
  if (action != "add" && action != "passwd" && action != "remove") {
    std::fprintf(stderr, "quarvel: --console-user takes add, passwd or remove, not \"%s\"\n", action.c_str());
    return 2;
  }
  if (!ValidUserName(name)) {
    std::fprintf(stderr, "quarvel: a console user's name is 1 to 64 letters, digits and . _ @ -\n");
    return 2;
  }
  std::optional<TConsoleRole> parsedRole;
  if (!role.empty()) {
    parsedRole = ParseRole(role);
    if (!parsedRole || action == "remove") {
      std::fprintf(stderr, "quarvel: --role is desk or admin, given with add or passwd\n");
      return 2;
    }
  }
  const std::string path = ConsoleUsersPath(programFolder);
  std::vector<TConsoleUser> users;
  std::string error;
  if (!LoadConsoleUsers(programFolder, users, error)) return Fail(error + "; nothing was changed");
  // Asked before the password is typed, so that nobody types it for nothing.
  if (access(programFolder.c_str(), W_OK) != 0)
    return Fail(programFolder + " cannot be written (" + std::strerror(errno) + "); nothing was changed");
  auto user = std::find_if(users.begin(), users.end(), [&](const TConsoleUser& u) { return u.Name == name; });
  if (action == "add" && user != users.end()) return Fail("console user " + name + " already exists");
  if (action != "add" && user == users.end()) return Fail("no console user " + name + " in " + path);

  if (action == "remove") {
    users.erase(user);
  } else {
    std::string entry;
    const std::string prompt = "Password for console user " + name + ": ";
    if (!ReadNewPassword(prompt.c_str(), entry, error)) return Fail(error + "; nothing was changed");
    std::string hash;
    try {
      hash = HashPassword(entry);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    if (action == "add") {
      users.push_back({name, parsedRole.value_or(TConsoleRole::Desk), hash});
    } else {
      user->Hash = hash;
      if (parsedRole) user->Role = *parsedRole;
    }
  }
  if (!SaveConsoleUsers(programFolder, users, error)) return Fail(error + "; nothing was changed");
  const char* done = action == "add" ? "added" : action == "remove" ? "removed" : "changed";
  std::printf("quarvel: console user %s %s in %s\n", name.c_str(), done, path.c_str());
  return 0;
}
