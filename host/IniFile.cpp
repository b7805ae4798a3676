#include "IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ProgramFolderUnit.h"
#include "TextCodec.h"

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// One physical line: [begin, end) is its text, [end, next) its terminator.
struct Line {
  size_t begin, end, next;
};

// What an editor that saves UTF-8 puts first; the file's text is then UTF-8, not GBK.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool HasBom(std::string_view content) { return content.substr(0, kUtf8Bom.size()) == kUtf8Bom; }

// CR LF, LF and a lone CR each end a line, as the Windows profile functions read them.
// A byte-order mark is no part of the first line: it would hide the first section.
std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  size_t pos = HasBom(content) ? kUtf8Bom.size() : 0;
  while (pos < content.size()) {
    const size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back({pos, content.size(), content.size()});
      break;
    }
    size_t next = end + 1;
    if (content[end] == '\r' && next < content.size() && content[next] == '\n') ++next;
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
}

std::optional<std::string_view> SectionName(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  text.remove_prefix(1);
  const auto close = text.find(']');
  if (close != std::string_view::npos) text = text.substr(0, close);
  return Trim(text);
}

struct Entry {
  std::string_view key;
  size_t valueBegin;  // offset in the line text just after '='
};

std::optional<Entry> KeyOf(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Entry{Trim(text.substr(0, eq)), eq + 1};
}

// Where a section and a key stand in the content.
struct Location {
  bool sectionFound = false;
  size_t lastLineOfSection = 0;  // index of the last non-blank line of the section
  std::optional<size_t> keyLine;
};

Location Locate(std::string_view content, const std::vector<Line>& lines, std::string_view section,
                std::string_view key) {
  Location loc;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = content.substr(lines[i].begin, lines[i].end - lines[i].begin);
    if (auto name = SectionName(text)) {
      if (inSection) break;  // the first matching section is the one that counts
      if (SameName(*name, section)) {
        inSection = loc.sectionFound = true;
        loc.lastLineOfSection = i;
      }
      continue;
    }
    if (!inSection) continue;
    if (!Trim(text).empty()) loc.lastLineOfSection = i;
    if (auto entry = KeyOf(text); entry && SameName(entry->key, key)) {
      loc.keyLine = i;
      break;
    }
  }
  return loc;
}

std::string_view EolOf(std::string_view content) {
  if (content.find("\r\n") != std::string_view::npos) return "\r\n";
  if (content.find('\n') != std::string_view::npos) return "\n";
  if (content.find('\r') != std::string_view::npos) return "\r";
  return "\r\n";  // a new file gets the line ends that Windows tools expect
}

[[noreturn]] void CannotWrite(const std::string& path, int error) {
  throw EIniFileException("Unable to write to " + path, error);
}

// The option file's folder and name: every access goes through the folder (ProgramFolderUnit).
std::pair<std::string, std::string> FolderAndName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::mutex& OptionFileMutex() {
  static std::mutex mutex;
  return mutex;
}

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  const auto [folder, name] = FolderAndName(path_);
  const int error = ReadProgramFolderFile(folder, name, content_);
  if (error != ENOENT) readError_ = error;
}

std::optional<std::string> IniFile::FindValue(std::string_view content, std::string_view section,
                                              std::string_view key) {
  const auto lines = SplitLines(content);
  const Location loc = Locate(content, lines, section, key);
  if (!loc.keyLine) return std::nullopt;
  const Line& line = lines[*loc.keyLine];
  const std::string_view text = content.substr(line.begin, line.end - line.begin);
  std::string_view value = Trim(text.substr(KeyOf(text)->valueBegin));
  // Profile readers drop one pair of matching quotes around a value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string IniFile::SetValue(std::string_view content, std::string_view section, std::string_view key,
                              std::string_view value) {
  const auto lines = SplitLines(content);
  const Location loc = Locate(content, lines, section, key);
  const std::string_view eol = EolOf(content);
  std::string out;
  out.reserve(content.size() + key.size() + value.size() + section.size() + 8);
  if (loc.keyLine) {
    const Line& line = lines[*loc.keyLine];
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    const size_t valueBegin = KeyOf(text)->valueBegin;
    if (Trim(text.substr(valueBegin)) == value) return std::string(content);  // unchanged: keep its spacing
    out.append(content.substr(0, line.begin + valueBegin));
    out.append(value);
    out.append(content.substr(line.end));
    return out;
  }
  if (loc.sectionFound) {
    const Line& last = lines[loc.lastLineOfSection];
    out.append(content.substr(0, last.next));
    if (last.next == last.end) out.append(eol);  // the section ended the file without a line end
    out.append(key).append("=").append(value).append(eol);
    out.append(content.substr(last.next));
    return out;
  }
  out.append(content);
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append(eol);
  out.append("[").append(section).append("]").append(eol);
  out.append(key).append("=").append(value).append(eol);
  return out;
}

std::optional<int32_t> IniFile::ParseInteger(std::string_view text) { return ParseWithSign(text, false); }

std::optional<int32_t> IniFile::ParseSignedInteger(std::string_view text) { return ParseWithSign(text, true); }

std::optional<int32_t> IniFile::ParseWithSign(std::string_view text, bool signedHex) {
  text = Trim(text);
  bool negative = false;
  bool sign = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    sign = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty() || (base == 16 && sign && !signedHex)) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (base == 16) {
    // Eight hex digits are a 32-bit pattern: $FFFFFFFF reads as -1.
    const auto bits = static_cast<int32_t>(static_cast<uint32_t>(v));
    return negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(bits)) : bits;
  }
  if (negative) {
    if (v > 0x80000000ull) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(v));
  }
  if (v > 0x7FFFFFFFull) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<std::string> IniFile::ReadValue(std::string_view section, std::string_view key) const {
  auto raw = FindValue(content_, section, key);
  if (!raw) return std::nullopt;
  return HasBom(content_) ? *raw : GbkToUtf8(*raw);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const {
  auto v = ReadValue(section, key);
  return v ? *v : def;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  auto v = FindValue(content_, section, key);
  if (!v) return def;
  return ParseInteger(*v).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string gbk = HasBom(content_) ? std::string(value) : Utf8ToGbk(value);
  // A line break inside a value would make the rest of it a line of its own.
  for (char& c : gbk)
    if (c == '\r' || c == '\n') c = ' ';
  content_ = SetValue(content_, section, key, gbk);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::Commit() {
  // What could not be read cannot be edited in place: writing the edits over
  // an empty copy would drop every other key of the file.
  if (readError_ != 0) CannotWrite(path_, readError_);
  const auto [folder, name] = FolderAndName(path_);
  if (const int error = ReplaceProgramFolderFile(folder, name, content_); error != 0) CannotWrite(path_, error);
}
