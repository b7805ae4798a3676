#include "ConsoleUserUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "PasswordUnit.h"

const char* RoleName(TConsoleRole role) { return role == TConsoleRole::Admin ? "admin" : "desk"; }

std::optional<TConsoleRole> ParseRole(const std::string& text) {
  if (text == "desk") return TConsoleRole::Desk;
  if (text == "admin") return TConsoleRole::Admin;
  return std::nullopt;
}

bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ConsoleUsersPath(const std::string& programFolder) { return programFolder + "ConsoleUsers"; }

bool LoadConsoleUsers(const std::string& path, std::vector<TConsoleUser>& users, std::string& error) {
  users.clear();
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    TConsoleUser user;
    user.Name = line.substr(0, first);
    const auto role = ParseRole(line.substr(first + 1, second - first - 1));
    user.Hash = line.substr(second + 1);
    if (!ValidUserName(user.Name) || !role || !IsHashedPassword(user.Hash)) continue;
    user.Role = *role;
    users.push_back(std::move(user));
  }
  return true;
}

bool SaveConsoleUsers(const std::string& path, const std::vector<TConsoleUser>& users, std::string& error) {
  std::string text;
  for (const TConsoleUser& user : users) text += user.Name + ":" + RoleName(user.Role) + ":" + user.Hash + "\n";
  const std::string tmp = path + ".tmp";
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const auto fail = [&](const std::string& what) {
    error = what + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  };
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    error = tmp + ": " + std::strerror(errno);
    return false;
  }
  // The umask may have narrowed it; never wider than 0640.
  bool ok = fchmod(fd, 0640) == 0;
  // Root managing the users of an installed service: the file belongs to the folder's owner, who runs the service.
  struct stat owner {};
  if (ok && geteuid() == 0 && stat(folder.c_str(), &owner) == 0) ok = fchown(fd, owner.st_uid, owner.st_gid) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  if (ok) ok = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  if (!ok) return fail(tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail(path);
  if (const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}
