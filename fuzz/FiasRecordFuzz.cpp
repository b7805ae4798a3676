// The key link's framing and record parser. Input: one byte of chunk size,
// then the stream. Every record comes out whole and stood between STX and ETX
// in the stream; a parsed record formats back to what parses the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FiasRecordUnit.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = std::size_t{data[0]} * 32 + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  TFiasFramer framer;
  std::size_t seen = 0;  // bytes accounted for: records with their STX/ETX, and dropped bytes
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
    framer.Append(std::string_view(stream).substr(pos, chunk));
    std::string out;
    for (TFiasFramer::TResult r; (r = framer.Next(out)) != TFiasFramer::TResult::NeedMore;) {
      if (r == TFiasFramer::TResult::Dropped) {
        FUZZ_CHECK(!out.empty());
        FUZZ_CHECK(stream.compare(seen, out.size(), out) == 0);
        seen += out.size();
        continue;
      }
      FUZZ_CHECK(out.size() <= TFiasFramer::kMaxRecord);
      FUZZ_CHECK(out.find(kStx) == std::string::npos && out.find(kEtx) == std::string::npos);
      FUZZ_CHECK(stream.compare(seen, out.size() + 2, kStx + out + kEtx) == 0);
      seen += out.size() + 2;

      std::string error;
      const auto record = ParseFiasRecord(out, error);
      if (!record) {
        FUZZ_CHECK(!error.empty());
        continue;
      }
      FUZZ_CHECK(record->Type.size() == 2);
      const std::string text = FormatFiasRecord(*record);
      const auto again = ParseFiasRecord(text, error);
      FUZZ_CHECK(again && again->Type == record->Type && again->Fields == record->Fields);
    }
    FUZZ_CHECK(framer.Buffered() <= TFiasFramer::kMaxRecord + 1 + chunk);
  }
  FUZZ_CHECK(seen + framer.Buffered() == stream.size());
  return 0;
}
