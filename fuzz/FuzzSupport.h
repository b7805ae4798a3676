// What the fuzz targets share: splitting an input into fields and reading a
// response document back.
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property the target checks failed: say which, and stop as a crash does,
// so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

// The input cut at NUL bytes into `count` texts, each without a NUL (as the
// texts of requests and devices are); missing ones are empty, bytes past the
// last are left for Tail. Seeds stay readable: one text per part.
inline std::vector<std::string> Fields(const uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<std::string> fields;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (fields.size() < count && !rest.empty()) {
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    fields.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  fields.resize(count);
  return fields;
}

// The bytes after the first `count` NULs: binary settings for FuzzedDataProvider.
inline std::string Tail(const uint8_t* data, std::size_t size, std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i < count && !rest.empty(); ++i)
    rest.remove_prefix(std::min(rest.find('\0'), rest.size() - 1) + 1);
  return std::string(rest);
}

// One response as the PMS receives it: the bytes before its NUL. Parsed with
// line ends and blank values kept, so that a value reads back exactly.
inline bool ParseResponse(pugi::xml_document& document, const std::string& bytes) {
  constexpr unsigned kFlags = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;
  return document.load_buffer(bytes.data(), bytes.size(), kFlags, pugi::encoding_utf8);
}

// A NUL ends a message on the wire, and XML 1.0 has no place for the other
// C0 controls but tab, CR and LF: values carrying them cannot come back whole.
inline bool FitsAResponse(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\r' && u != '\n') return false;
  }
  return true;
}
