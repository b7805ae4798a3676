// The option file reader and writer. Input, NUL-separated: the file's bytes,
// a section name, a key name, a UTF-8 value. What is written reads back, and
// every other line of the file stays as it was, on disk too.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "IniFile.h"
#include "TextCodec.h"

namespace {

std::string folder;
// A section that Name() cannot give, so the integer never lands on the value.
constexpr const char* kNumbers = "Fuzz_Numbers";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a profile reader gives for a value as written: blanks trimmed, one
// pair of matching quotes dropped.
std::string AsRead(std::string_view written) {
  std::string_view v = Trim(written);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Names as the program uses them: the real ones, or letters and digits.
std::string Name(const std::string& raw, const char* fallback) {
  std::string name;
  for (const char c : raw)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  return name.empty() ? fallback : name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string templ = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/quarvel-ini-fuzz-XXXXXX");
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  folder = templ;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = Fields(data, size, 4);
  const std::string& content = f[0];
  const std::string section = Name(f[1], "DoorLockOption");
  const std::string key = Name(f[2], "CurrentCardNo");
  std::string value = Utf8ToGbk(f[3]);
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';  // as WriteString stores it

  // The pure parts: the value reads back, the rest of the file is untouched.
  const std::optional<std::string> before = IniFile::FindValue(content, section, key);
  const std::string after = IniFile::SetValue(content, section, key, value);
  FUZZ_CHECK(IniFile::FindValue(after, section, key) == AsRead(value));
  // Every byte of the file is kept but for one run: the old value of the key
  // on its line, or nothing where the key (and its section) is added.
  std::size_t same = 0;
  while (same < content.size() && same < after.size() && content[same] == after[same]) ++same;
  std::size_t tail = 0;
  while (tail < content.size() - same && tail < after.size() - same &&
         content[content.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  const std::string removed = content.substr(same, content.size() - same - tail);
  const std::string added = after.substr(same, after.size() - same - tail);
  if (before) {
    // CR alone ends a line too.
    FUZZ_CHECK(removed.find_first_of("\r\n") == std::string::npos && added.find_first_of("\r\n") == std::string::npos);
  } else {
    FUZZ_CHECK(removed.empty());
    // The key line, perhaps its section line, perhaps the end of the line before.
    FUZZ_CHECK(std::count(added.begin(), added.end(), '\n') <= 3 && std::count(added.begin(), added.end(), '\r') <= 3);
  }

  // Integers read back exactly as written, in any of the forms they take.
  const auto number = static_cast<int32_t>(std::hash<std::string>{}(f[3]));
  FUZZ_CHECK(IniFile::ParseInteger(std::to_string(number)) == number);

  // Through the file: write, commit, read again. A file that starts with a
  // UTF-8 byte-order mark keeps its values in UTF-8, any other in GBK.
  if (!content.empty() && ((content[0] & 1) != 0 || content.rfind("\xEF\xBB\xBF", 0) == 0)) {
    const bool utf8 = content.rfind("\xEF\xBB\xBF", 0) == 0;
    std::string stored = utf8 ? f[3] : value;
    for (char& c : stored)
      if (c == '\r' || c == '\n') c = ' ';
    const std::string path = folder + "/Option.ini";
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    IniFile ini(path);
    ini.WriteString(section, key, f[3]);
    ini.WriteInteger(kNumbers, key, number);
    ini.Commit();
    const IniFile again(path);
    FUZZ_CHECK(again.ReadValue(section, key) == (utf8 ? AsRead(stored) : GbkToUtf8(AsRead(stored))));
    FUZZ_CHECK(again.ReadInteger(kNumbers, key, number == 0 ? 1 : 0) == number);
    FUZZ_CHECK(ReadFile(path) == IniFile::SetValue(IniFile::SetValue(content, section, key, stored), kNumbers, key,
                                                   std::to_string(number)));
  }
  return 0;
}
