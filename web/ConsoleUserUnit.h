// The browser console's users: a name, a role and an Argon2id password hash
// each, one per line ("name:role:hash") in ConsoleUsers in the program folder.
// The service only reads the file; `quarvel --console-user` writes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class TConsoleRole { Desk, Admin };

const char* RoleName(TConsoleRole role);
std::optional<TConsoleRole> ParseRole(const std::string& text);

struct TConsoleUser {
  std::string Name;
  TConsoleRole Role = TConsoleRole::Desk;
  std::string Hash;  // libsodium's string form, "$argon2id$..."
};

// 1 to 64 of letters, digits and . _ @ - : what a login form and a log line take without surprise.
bool ValidUserName(const std::string& name);

constexpr const char* kConsoleUsersFile = "ConsoleUsers";
std::string ConsoleUsersPath(const std::string& programFolder);

// Reads the file; a missing file holds no users. False with `error` when it
// exists but cannot be read. Lines that do not parse are skipped.
bool LoadConsoleUsers(const std::string& programFolder, std::vector<TConsoleUser>& users, std::string& error);

// Replaces the file as every program-folder file is replaced (atomically,
// safe for root, 0640 when new).
bool SaveConsoleUsers(const std::string& programFolder, const std::vector<TConsoleUser>& users, std::string& error);
