#include "TextCodec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;  // stray continuation byte, C0/C1 overlong lead, or beyond U+10FFFF
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                                // surrogate
    if (cp > 0x10FFFF) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

// Converts with iconv, replacing each input sequence that cannot be converted by '?'.
// `unit` is how many input bytes to skip on a failure when the sequence length is unknown.
std::string Convert(const char* to, const char* from, std::string_view in, bool fromUtf8) {
  std::string out;
  if (in.empty()) return out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: skip one character of input and mark it.
    size_t skip = 1;
    if (fromUtf8) {
      const auto c = static_cast<unsigned char>(*src);
      skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    } else if (static_cast<unsigned char>(*src) >= 0x81 && srcLeft >= 2) {
      skip = 2;  // a GBK lead byte with an invalid trail
    }
    if (skip > srcLeft) skip = srcLeft;
    src += skip;
    srcLeft -= skip;
    out.push_back('?');
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  return Convert("GBK", "UTF-8", utf8, true);
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  return Convert("UTF-8", "GBK", gbk, false);
}

namespace {
bool IsUtf8Name(const std::string& codePage) { return codePage == "UTF-8" || codePage == "utf-8" || codePage == "UTF8"; }

// Invalid sequences of UTF-8 text made '?', so that what we pass on is UTF-8.
std::string CleanUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && pos + n <= bytes.size(); ++n)
      if (IsValidUtf8(bytes.substr(pos, n))) {
        length = n;
        break;
      }
    if (length == 0) {
      out += '?';
      ++pos;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}
}  // namespace

bool KnownCodePage(const std::string& codePage) {
  if (IsUtf8Name(codePage)) return true;
  iconv_t cd = iconv_open("UTF-8", codePage.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

std::string Utf8ToCodePage(const std::string& codePage, std::string_view utf8) {
  if (IsUtf8Name(codePage)) return CleanUtf8(utf8);
  if (IsAscii(utf8)) return std::string(utf8);
  return Convert(codePage.c_str(), "UTF-8", utf8, true);
}

std::string CodePageToUtf8(const std::string& codePage, std::string_view bytes) {
  if (IsUtf8Name(codePage)) return CleanUtf8(bytes);
  if (IsAscii(bytes)) return std::string(bytes);
  return Convert("UTF-8", codePage.c_str(), bytes, false);
}

namespace {

// The code point of the UTF-8 sequence at the start of `bytes` and its length; length 0 when it is not one.
std::size_t DecodeUtf8(std::string_view bytes, uint32_t& cp) {
  for (std::size_t n = 2; n <= 4 && n <= bytes.size(); ++n)
    if (IsValidUtf8(bytes.substr(0, n))) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      cp = p[0] & (0x7F >> n);
      for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
      return n;
    }
  return 0;
}

// Characters that are valid text but would break the line or reorder what a reader sees.
bool IsInvisibleControl(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool NeedsNoEscape(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  if (NeedsNoEscape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  char hex[16];
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      uint32_t cp = 0;
      const std::size_t length = DecodeUtf8(text.substr(pos), cp);
      if (length == 0) {
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
        ++pos;
      } else if (IsInvisibleControl(cp)) {
        std::snprintf(hex, sizeof hex, "\\u{%X}", static_cast<unsigned>(cp));
        out += hex;
        pos += length;
      } else {
        out.append(text.substr(pos, length));
        pos += length;
      }
      continue;
    }
    ++pos;
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}
