// A PostgreSQL connection string (RecordStore) as the store hands it to libpq
// and as every text that leaves the program shows it: its passwords (password,
// sslpassword; URI user information; key names percent-encoded or not) never
// shown, and nothing shown of a string libpq cannot read, which may hold a
// password where libpq would not look for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The connection string with every password in it (URI user information,
// "password" and "sslpassword" in key=value form or in the URI's query, key
// names percent-encoded or not) replaced by "***". A string libpq cannot read,
// or would read otherwise than written (an unencoded '@' or '/' in a URI's
// password), gives kUnreadableConnectionString instead: nothing of it is shown.
std::string MaskConnectionString(std::string_view conninfo);
inline constexpr const char* kUnreadableConnectionString = "(RecordStore not shown: it cannot be read)";

class TPgConnectionString {
 public:
  explicit TPgConnectionString(std::string conninfo);

  // As written: for libpq, never for a text that leaves the program.
  const std::string& Text() const { return text_; }
  // MaskConnectionString of it.
  const std::string& Masked() const { return masked_; }
  // Why libpq cannot read it, without any piece of it; empty when libpq can.
  const std::string& Unreadable() const { return unreadable_; }
  // A value the string itself sets for `key` (nothing for a database name alone).
  std::optional<std::string> Value(const char* key) const;
  // `text` (a libpq or server message) as one line, with every form a password
  // of the string takes (as written, unquoted, decoded) replaced by "***" where
  // it stands whole.
  std::string Scrub(std::string text) const;

 private:
  std::string text_;
  std::string masked_;
  std::string unreadable_;
  std::vector<std::string> secrets_;  // longest first
};

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server
// running..."); a log entry is one line.
std::string OneLine(std::string text);
