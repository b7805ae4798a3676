/*
 * Keeps the console's users as text lines in one file of the program folder, and turns those lines
 * into TConsoleUser records and back. LoadConsoleUsers reads the whole file, cuts each line at its
 * first two colons and keeps the records whose name, role and hash pass their checks.
 * SaveConsoleUsers writes the list it is given in the same form, so changing one user means
 * loading, editing and saving them all.
 */
#include "ConsoleUserUnit.h"

#include <cerrno>
#include <sstream>

#include "PasswordUnit.h"
#include "ProgramFolderUnit.h"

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

std::string ConsoleUsersPath(const std::string& programFolder) { return programFolder + kConsoleUsersFile; }

bool LoadConsoleUsers(const std::string& programFolder, std::vector<TConsoleUser>& users, std::string& error) {
  users.clear();
  std::string content;
  const int read = ReadProgramFolderFile(programFolder, kConsoleUsersFile, content);
  // The list was emptied above, so a missing file leaves no entries from an earlier load behind.
  if (read == ENOENT) return true;
  if (read != 0) {
    error = ConsoleUsersPath(programFolder) + ": " + ProgramFolderErrorText(read);
    return false;
  }
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find(':');
    // In desk1:admin:HASH the colons are at 5 and 11, so the role is the 11 - 5 - 1 = 5 characters
    // from 6. Everything after the second colon is the hash, further colons included.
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

bool SaveConsoleUsers(const std::string& programFolder, const std::vector<TConsoleUser>& users, std::string& error) {
  std::string text;
  for (const TConsoleUser& user : users) text += user.Name + ":" + RoleName(user.Role) + ":" + user.Hash + "\n";
  if (const int written = ReplaceProgramFolderFile(programFolder, kConsoleUsersFile, text); written != 0) {
    error = ConsoleUsersPath(programFolder) + ": " + ProgramFolderErrorText(written);
    return false;
  }
  return true;
}
