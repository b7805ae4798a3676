#include "PgConnectionStringUnit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "PgLibraryUnit.h"

namespace {

constexpr const char* kMask = "***";

struct TSpan {
  size_t begin, end;
};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsWordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

size_t UriPrefix(std::string_view s) {
  return StartsWith(s, "postgresql://") ? 13 : StartsWith(s, "postgres://") ? 11 : 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As libpq decodes a URI's parts (only called on strings it read).
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// libpq's reason why it cannot read a string quotes pieces of the string, which
// may be pieces of a password: only its own syntax characters are kept.
std::string WithoutQuotedPieces(std::string_view reason) {
  std::string out;
  size_t pos = 0;
  while (pos < reason.size()) {
    const size_t open = reason.find('"', pos);
    if (open == std::string_view::npos) break;
    const size_t close = reason.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view piece = reason.substr(open + 1, close - open - 1);
    out.append(reason.substr(pos, open - pos));
    const bool syntax = piece == "=" || piece == "]" || piece == ":" || piece == "/";
    out += syntax ? "\"" + std::string(piece) + "\"" : std::string("\"...\"");
    pos = close + 1;
  }
  out.append(reason.substr(pos));
  // The position of a character in the string tells its length.
  for (size_t at = out.find(" at position "); at != std::string::npos; at = out.find(" at position ")) {
    size_t end = at + 13;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    out.erase(at, end - at);
  }
  return out;
}

// How libpq reads a connection string: whether it can, why not, and where the
// passwords stand in it.
struct TReading {
  std::string unreadable;  // the reason; empty when libpq reads the string
  std::vector<TSpan> spans;
};

TReading ReadConnectionString(std::string_view s) {
  TReading reading;
  // Without the library nothing can be read or dialled: said here, where the store looks first.
  const TPgLibrary* pq = nullptr;
  try {
    pq = &Pq();
  } catch (const std::exception& e) {
    reading.unreadable = e.what();
    return reading;
  }
  const size_t prefix = UriPrefix(s);
  // What libpq takes for a database name alone.
  if (prefix == 0 && s.find('=') == std::string_view::npos) return reading;
  {
    char* error = nullptr;
    PQconninfoOption* options = pq->PQconninfoParse(std::string(s).c_str(), &error);
    if (options == nullptr) {
      std::string reason = error != nullptr ? error : "out of memory";
      pq->PQfreemem(error);
      while (!reason.empty() && IsSpace(reason.back())) reason.pop_back();
      reading.unreadable = "the connection string cannot be read: " + WithoutQuotedPieces(reason);
      return reading;
    }
    pq->PQconninfoFree(options);
  }
  if (prefix != 0) {
    // libpq takes user information up to the first '@' before any '/'. Another
    // '@' after it, or an '@' after a '/', means a password that holds '@' or
    // '/' unencoded: libpq would take part of it for the host or the database.
    const size_t stop = s.find_first_of("@/", prefix);
    const size_t at = stop != std::string_view::npos && s[stop] == '@' ? stop : std::string_view::npos;
    const size_t rest = at == std::string_view::npos ? prefix : at + 1;
    const size_t query = s.find('?', rest);
    if (s.substr(rest, query == std::string_view::npos ? std::string_view::npos : query - rest).find('@') !=
        std::string_view::npos) {
      reading.unreadable =
          "the connection string cannot be read as meant: an '@' or '/' of the URI's password is not "
          "percent-encoded (write them as %40 and %2F)";
      return reading;
    }
    if (at != std::string_view::npos) {
      const size_t colon = s.find(':', prefix);
      if (colon < at && colon + 1 < at) reading.spans.push_back({colon + 1, at});
    }
    for (size_t pos = query; pos != std::string_view::npos && pos < s.size();) {
      const size_t start = pos + 1;
      const size_t end = std::min(s.find('&', start), s.size());
      const std::string_view param = s.substr(start, end - start);
      const size_t equals = param.find('=');
      // libpq decodes the key as it decodes the value.
      if (equals != std::string_view::npos && IsSecretKey(PercentDecoded(param.substr(0, equals))) &&
          start + equals + 1 < end)
        reading.spans.push_back({start + equals + 1, end});
      pos = end < s.size() ? end : std::string_view::npos;
    }
    return reading;
  }
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size()) break;
    const size_t keyStart = pos;
    while (pos < s.size() && s[pos] != '=' && !IsSpace(s[pos])) ++pos;
    const std::string_view key = s.substr(keyStart, pos - keyStart);
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    ++pos;  // the '=' (libpq read the string)
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    const size_t valueStart = pos;
    if (pos < s.size() && s[pos] == '\'') {
      for (++pos; pos < s.size() && s[pos] != '\''; ++pos)
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      if (pos < s.size()) ++pos;
    } else {
      for (; pos < s.size() && !IsSpace(s[pos]); ++pos)
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
    }
    if (IsSecretKey(key) && pos > valueStart) reading.spans.push_back({valueStart, pos});
  }
  return reading;
}

std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// Replaces `what` where it stands whole: not where it is a piece of a longer
// word ("x" in "expired").
std::string ReplaceWhole(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t pos = text.find(what); pos != std::string::npos;) {
    const size_t end = pos + what.size();
    const bool whole = (pos == 0 || !IsWordChar(text[pos - 1]) || !IsWordChar(what.front())) &&
                       (end == text.size() || !IsWordChar(text[end]) || !IsWordChar(what.back()));
    if (whole) {
      text.replace(pos, what.size(), with);
      pos = text.find(what, pos + with.size());
    } else {
      pos = text.find(what, pos + 1);
    }
  }
  return text;
}

// A value the string itself sets for `key` (nothing for a database name alone).
std::optional<std::string> OwnValue(const std::string& conninfo, const char* key) {
  if (UriPrefix(conninfo) == 0 && conninfo.find('=') == std::string::npos) return std::nullopt;
  const TPgLibrary* pq = nullptr;
  try {
    pq = &Pq();
  } catch (const std::exception&) {
    return std::nullopt;  // the store says why when it opens
  }
  char* error = nullptr;
  PQconninfoOption* options = pq->PQconninfoParse(conninfo.c_str(), &error);
  pq->PQfreemem(error);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> value;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr) value = o->val;
  pq->PQconninfoFree(options);
  return value;
}

}  // namespace

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

std::string MaskConnectionString(std::string_view conninfo) {
  const TReading reading = ReadConnectionString(conninfo);
  if (!reading.unreadable.empty()) return kUnreadableConnectionString;
  std::string out(conninfo);
  for (auto it = reading.spans.rbegin(); it != reading.spans.rend(); ++it)
    out.replace(it->begin, it->end - it->begin, kMask);
  return out;
}

TPgConnectionString::TPgConnectionString(std::string conninfo)
    : text_(std::move(conninfo)), masked_(MaskConnectionString(text_)) {
  const TReading reading = ReadConnectionString(text_);
  unreadable_ = reading.unreadable;
  for (const TSpan& span : reading.spans) {
    const std::string_view raw = std::string_view(text_).substr(span.begin, span.end - span.begin);
    secrets_.emplace_back(raw);
    secrets_.push_back(Unquote(raw));
    secrets_.push_back(PercentDecoded(raw));
  }
  if (unreadable_.empty()) {
    for (const char* key : {"password", "sslpassword"})
      if (auto value = OwnValue(text_, key); value && !value->empty()) secrets_.push_back(*value);
  }
  // Longest first, so that a password holding another is hidden whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::optional<std::string> TPgConnectionString::Value(const char* key) const { return OwnValue(text_, key); }

std::string TPgConnectionString::Scrub(std::string text) const {
  for (const std::string& secret : secrets_) text = ReplaceWhole(std::move(text), secret, kMask);
  return OneLine(std::move(text));
}
