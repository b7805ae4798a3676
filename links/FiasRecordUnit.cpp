/*
 * Reads and writes the key link's records as bytes, without a socket or thread of its own.
 * Received bytes go through the framer, then through the strict parser or, where that refuses, the
 * salvaging one, and only then through the code page, because a multi-byte character may contain
 * the separator byte. Sending goes the other way: values are freed of separators, converted, and
 * searched again for separators that the conversion brought in.
 */
#include "FiasRecordUnit.h"

#include <cstdio>

#include "TextCodec.h"

// An absent field gives nullopt, a field that is there without a value gives an empty text.
std::optional<std::string> TFiasRecord::Find(std::string_view id) const {
  for (const auto& [key, value] : Fields)
    if (key == id) return value;
  return std::nullopt;
}

namespace {
bool IsIdChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Without the cast, bytes from 0x80 up would be negative where char is signed, and every accented
// or Chinese letter would count as a control character.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
// Bytes that would split or end a record on the wire.
constexpr std::string_view kForbidden{"|\x02\x03", 3};
}  // namespace

// KA|ASOK|KC1| gives type KA with AS=OK and KC=1. Only capitals and digits make a type, so ka is
// refused.
std::optional<TFiasRecord> ParseFiasRecord(std::string_view bytes, std::string& error) {
  if (bytes.size() < 2 || !IsIdChar(bytes[0]) || !IsIdChar(bytes[1])) {
    error = "no record type";
    return std::nullopt;
  }
  for (const char c : bytes)
    if (IsControl(c)) {
      error = "control character";
      return std::nullopt;
    }
  TFiasRecord record;
  record.Type = std::string(bytes.substr(0, 2));
  // A bare type is a whole record without fields.
  if (bytes.size() == 2) return record;
  if (bytes[2] != '|') {
    error = "no '|' after the record type";
    return std::nullopt;
  }
  std::size_t pos = 3;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('|', pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view field = bytes.substr(pos, end - pos);
    if (field.size() < 2) {
      error = field.empty() ? std::string("empty field") : "field '" + std::string(field) + "' has no id";
      return std::nullopt;
    }
    record.Fields.emplace_back(std::string(field.substr(0, 2)), std::string(field.substr(2)));
    // Without a last '|' this goes past the end and stops the loop; with one, pos equals the size
    // and no empty field is seen.
    pos = end + 1;
  }
  return record;
}

TFiasRecord SalvageFiasRecord(std::string_view bytes) {
  TFiasRecord record;
  record.Type = std::string(bytes.substr(0, 2));
  // The third byte is skipped whatever it is, as a refused record may have something other than
  // '|' there.
  std::size_t pos = bytes.size() > 2 ? 3 : bytes.size();
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('|', pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view field = bytes.substr(pos, end - pos);
    // Moved on before the checks, or a skipped field would be read for ever.
    pos = end + 1;
    if (field.size() < 2) continue;
    bool clean = true;
    for (const char c : field) clean = clean && !IsControl(c);
    if (clean) record.Fields.emplace_back(std::string(field.substr(0, 2)), std::string(field.substr(2)));
  }
  return record;
}

TFiasRecord DecodeFiasRecord(const TFiasRecord& raw, const std::string& codePage) {
  TFiasRecord record;
  record.Type = CodePageToUtf8(codePage, raw.Type);
  for (const auto& [id, value] : raw.Fields)
    record.Fields.emplace_back(CodePageToUtf8(codePage, id), CodePageToUtf8(codePage, value));
  return record;
}

std::string FiasRecordLogText(std::string_view bytes, const std::string& codePage) {
  std::string text;
  for (std::size_t pos = 0;;) {
    std::size_t end = bytes.find('|', pos);
    if (end == std::string_view::npos) end = bytes.size();
    text += CodePageToUtf8(codePage, bytes.substr(pos, end - pos));
    // After a closing '|' one more, empty piece is read; it ends the loop here without a second
    // '|'.
    if (end == bytes.size()) break;
    text += '|';
    pos = end + 1;
  }
  return text;
}

std::string FormatFiasRecord(const TFiasRecord& record) {
  std::string out = record.Type + "|";
  for (const auto& [id, value] : record.Fields) {
    out += id;
    for (const char c : value) out += (c == '|' || IsControl(c)) ? ' ' : c;
    out += '|';
  }
  return out;
}

std::string EncodeFiasRecord(const TFiasRecord& record, const std::string& codePage,
                             std::vector<std::string>* changed) {
  std::string out = Utf8ToCodePage(codePage, record.Type) + "|";
  for (const auto& [id, value] : record.Fields) {
    std::string clean;
    // Blanks go in before the conversion, while each '|' byte in the UTF-8 text is still a real
    // '|'.
    for (const char c : value) clean += (c == '|' || IsControl(c)) ? ' ' : c;
    std::string bytes = Utf8ToCodePage(codePage, clean);
    if (bytes.find_first_of(kForbidden) != std::string::npos) {
      // A multi-byte character whose encoding holds a separator byte: the
      // whole character goes, so that no half of it is left behind.
      bytes.clear();
      // Converts again character by character, the lead byte giving the length; substr cuts the
      // last one short if the text ends early.
      for (std::size_t i = 0; i < clean.size();) {
        std::size_t n = 1;
        const auto lead = static_cast<unsigned char>(clean[i]);
        if (lead >= 0xF0) n = 4;
        else if (lead >= 0xE0) n = 3;
        else if (lead >= 0xC0) n = 2;
        const std::string one = Utf8ToCodePage(codePage, std::string_view(clean).substr(i, n));
        bytes += one.find_first_of(kForbidden) == std::string::npos ? one : std::string("?");
        i += n;
      }
      if (changed != nullptr) changed->push_back(id + clean);
    }
    out += Utf8ToCodePage(codePage, id) + bytes + "|";
  }
  return out;
}

// To be called after Append until it says NeedMore, since one read may bring several records. pos_
// marks the start of what has not been handed out.
TFiasFramer::TResult TFiasFramer::Next(std::string& out) {
  // Drop what is consumed now and then, not on every record.
  if (pos_ > 0 && (pos_ >= buffer_.size() || pos_ > kMaxRecord)) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  if (pos_ >= buffer_.size()) return TResult::NeedMore;
  // Bytes before an STX are outside every frame.
  if (buffer_[pos_] != kStx) {
    std::size_t stx = buffer_.find(kStx, pos_);
    if (stx == std::string::npos) stx = buffer_.size();
    out.assign(buffer_, pos_, stx - pos_);
    pos_ = stx;
    return TResult::Dropped;
  }
  const std::size_t begin = pos_ + 1;
  // Room for the longest record and its ETX: with 4096 bytes of content the ETX stands at begin +
  // 4096, the last place looked at.
  const std::size_t limit = std::min(buffer_.size(), begin + kMaxRecord + 1);
  for (std::size_t i = begin; i < limit; ++i) {
    if (buffer_[i] == kEtx) {
      out.assign(buffer_, begin, i - begin);
      pos_ = i + 1;
      return TResult::Record;
    }
    if (buffer_[i] == kStx) {  // a frame that never ended: the new STX starts over
      out.assign(buffer_, pos_, i - pos_);
      pos_ = i;
      return TResult::Dropped;
    }
  }
  if (limit - begin > kMaxRecord) {  // too long: drop it up to the next STX
    // When no further STX is held, everything goes; the rest of the long frame, arriving later, is
    // then dropped as bytes outside a frame.
    std::size_t next = buffer_.find(kStx, begin);
    if (next == std::string::npos) next = buffer_.size();
    out.assign(buffer_, pos_, next - pos_);
    pos_ = next;
    return TResult::Dropped;
  }
  // pos_ stays on the STX, so the next call scans this frame from its start again.
  return TResult::NeedMore;
}
