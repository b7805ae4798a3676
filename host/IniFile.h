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
  explicit EIniFileException(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
  // The errno of what failed (ProgramFolderErrorText), 0 when unknown.
  int Error() const { return error_; }

 private:
  int error_;
};

class IniFile {
 public:
  // Reads the file once, as ReadProgramFolderFile reads it (no link into a
  // folder of someone else's, nothing but a regular file). A missing file
  // reads as empty; a file that exists but cannot be read reads as empty
  // too, and Commit then refuses to write.
  explicit IniFile(std::string path);

  const std::string& Path() const { return path_; }
  // The errno of a file that exists but could not be read (ProgramFolderErrorText); 0 otherwise.
  int ReadError() const { return readError_; }

  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Edits the in-memory copy; Commit puts it on disk.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Replaces the file atomically with ReplaceProgramFolderFile (safe for root
  // on a folder the service's user owns): a crash leaves the old or the new
  // file. Throws "Unable to write to <path>", also when the file could not be
  // read, and then leaves it as it was.
  void Commit();

  // Pure parts, exposed for tests.
  static std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                              std::string_view key);
  static std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                              std::string_view value);
  // Integer as the option file reads it: decimal with an optional sign, or
  // hexadecimal when the value begins with "0x" or "$" ("-0x10" is none).
  static std::optional<int32_t> ParseInteger(std::string_view text);
  // As request texts read: a sign may also stand before "0x" or "$" ("-$10" is -16).
  static std::optional<int32_t> ParseSignedInteger(std::string_view text);

 private:
  static std::optional<int32_t> ParseWithSign(std::string_view text, bool signedHex);

  std::string path_;
  std::string content_;  // raw file bytes (GBK)
  int readError_ = 0;
};

// Every Save of either option object holds this, so their read-modify-write
// cycles on the one file never interleave.
std::mutex& OptionFileMutex();
