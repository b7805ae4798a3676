#include "PasswordUnit.h"

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace {
constexpr std::string_view kMarker = "$argon2id$";

void InitSodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot be initialised");
}
}  // namespace

const char* DefaultAdminPassword() { return QUARVEL_DEFAULT_PASSWORD; }

bool IsHashedPassword(std::string_view stored) { return stored.substr(0, kMarker.size()) == kMarker; }

std::string HashPassword(std::string_view plain) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("out of memory while hashing the password");
  return out;
}

bool VerifyPassword(std::string_view stored, std::string_view entered) {
  if (IsHashedPassword(stored)) {
    InitSodium();
    const std::string hash(stored);  // needs its NUL
    return crypto_pwhash_str_verify(hash.c_str(), entered.data(), entered.size()) == 0;
  }
  // An older file keeps the password as plain text.
  if (stored.size() != entered.size()) return false;
  InitSodium();
  return stored.empty() || sodium_memcmp(stored.data(), entered.data(), stored.size()) == 0;
}

std::string PasswordEntry(std::string_view typed) {
  // Blanks and the control characters are exactly the bytes up to ' ' (UTF-8 keeps them single bytes).
  size_t begin = 0, end = typed.size();
  while (begin < end && static_cast<unsigned char>(typed[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(typed[end - 1]) <= ' ') --end;
  return std::string(typed.substr(begin, end - begin));
}
