// Administrator password at rest: salted Argon2id in libsodium's string form,
// recognised by its "$argon2id$" prefix. Any other stored value is an older
// plain-text password and is compared as it stands.
#pragma once

#include <string>
#include <string_view>

// The build's shipped password, used while Option.ini holds none.
const char* DefaultAdminPassword();
bool IsHashedPassword(std::string_view stored);
// Throws std::runtime_error when hashing is impossible (out of memory).
std::string HashPassword(std::string_view plain);
bool VerifyPassword(std::string_view stored, std::string_view entered);
// What was typed, as the password dialogs and --set-password take it: without
// the blanks and control characters before and after it.
std::string PasswordEntry(std::string_view typed);
