// The PMS framing against a plain model: the stream cut at every NUL. Input:
// one byte of chunk size, one of repeat count, then the bytes of the stream,
// which the repeat count multiplies so that short inputs reach the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MessageFramer.h"

namespace {

using Result = TMessageFramer::TResult;
constexpr std::size_t kMax = TMessageFramer::kMaxMessage;

struct Expected {
  std::vector<std::string> messages;
  Result last = Result::NeedMore;
};

// Messages up to the first one over the limit; after it, nothing.
Expected Model(const std::string& stream) {
  Expected e;
  std::size_t begin = 0;
  while (true) {
    const std::size_t nul = stream.find('\0', begin);
    const std::size_t length = (nul == std::string::npos ? stream.size() : nul) - begin;
    if (length > kMax) {
      e.last = Result::TooLong;
      return e;
    }
    if (nul == std::string::npos) return e;
    e.messages.push_back(stream.substr(begin, length));
    begin = nul + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = std::size_t{data[0]} * 64 + 1;
  const std::size_t repeats = std::size_t{data[1]} + 1;
  const std::string unit(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string stream;
  stream.reserve(unit.size() * repeats);
  for (std::size_t i = 0; i < repeats; ++i) stream += unit;

  // Fed the way the listener feeds it: a chunk at a time, messages taken as they complete.
  TMessageFramer framer;
  std::vector<std::string> got;
  Result result = Result::NeedMore;
  for (std::size_t pos = 0; pos < stream.size() && result != Result::TooLong; pos += chunk) {
    framer.Append(std::string_view(stream).substr(pos, chunk));
    std::string message;
    while ((result = framer.Next(message)) == Result::Message) {
      FUZZ_CHECK(message.size() <= kMax);
      FUZZ_CHECK(message.find('\0') == std::string::npos);
      got.push_back(message);
    }
    // What one connection can make us hold between reads.
    FUZZ_CHECK(framer.Buffered() <= kMax);
  }

  const Expected expected = Model(stream);
  FUZZ_CHECK(got == expected.messages);
  FUZZ_CHECK(result == expected.last || (stream.empty() && result == Result::NeedMore));
  return 0;
}
