#include "ActivityTextUnit.h"

std::string ActivityText(std::string_view text, std::size_t limit) {
  const bool cut = text.size() > limit;
  if (cut) {
    std::size_t end = limit;
    // Back to the first byte of a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string line;
  line.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair, or any run of line breaks, becomes one blank.
      if (line.empty() || line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  if (cut) line += "…";
  return line;
}
