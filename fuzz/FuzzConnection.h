// The connection a handler writes its response to, and what must be on it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TcpServerUnit.h"

struct FuzzConnection : TConnection {
  std::string written;
  void Write(std::string_view bytes) override { written.append(bytes); }
  std::string PeerAddress() const override { return "127.0.0.1"; }
};

// The bytes written must be one response and its NUL; gives the response.
inline std::string OneResponse(const std::string& written) {
  if (written.empty() || written.back() != '\0' || written.find('\0') != written.size() - 1) {
    std::fprintf(stderr, "not one NUL-terminated response: %zu bytes\n", written.size());
    std::abort();
  }
  return written.substr(0, written.size() - 1);
}
