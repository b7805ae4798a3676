// Option file access with Windows profile semantics: case-insensitive section
// and key names, the first of duplicates wins, values trimmed, a value written
// in place, a missing key appended at the end of its section and a missing
// section at the end of the file, every other byte kept. Values are GBK in the
// file and UTF-8 here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  // Reads the file once; a missing or unreadable file reads as empty.
  explicit IniFile(std::string path);

  const std::string& Path() const { return path_; }

  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Edits the in-memory copy; Commit puts it on disk.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Replaces the file atomically (temp file, fsync, rename, fsync of the folder):
  // a crash leaves the old or the new file. Throws "Unable to write to <path>".
  void Commit();

  // Pure parts, exposed for tests.
  static std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                              std::string_view key);
  static std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                              std::string_view value);
  // Integer as the option file reads it: decimal, or hexadecimal after "0x" or "$".
  static std::optional<int32_t> ParseInteger(std::string_view text);

 private:
  std::string path_;
  std::string content_;  // raw file bytes (GBK)
};

// Every Save of either option object holds this, so their read-modify-write
// cycles on the one file never interleave.
std::mutex& OptionFileMutex();
