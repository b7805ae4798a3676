#include "FiasRecordUnit.h"

std::optional<std::string> TFiasRecord::Find(std::string_view id) const {
  for (const auto& [key, value] : Fields)
    if (key == id) return value;
  return std::nullopt;
}

namespace {
bool IsIdChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
}  // namespace

std::optional<TFiasRecord> ParseFiasRecord(std::string_view bytes, std::string& error) {
  if (bytes.size() < 2 || !IsIdChar(bytes[0]) || !IsIdChar(bytes[1])) {
    error = "no record type";
    return std::nullopt;
  }
  for (const char c : bytes)
    if (IsControl(c)) {
      error = "control character in the record";
      return std::nullopt;
    }
  TFiasRecord record;
  record.Type = std::string(bytes.substr(0, 2));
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
      error = "field shorter than its id: '" + std::string(field) + "'";
      return std::nullopt;
    }
    record.Fields.emplace_back(std::string(field.substr(0, 2)), std::string(field.substr(2)));
    pos = end + 1;
  }
  return record;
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
    std::size_t next = buffer_.find(kStx, begin);
    if (next == std::string::npos) next = buffer_.size();
    out.assign(buffer_, pos_, next - pos_);
    pos_ = next;
    return TResult::Dropped;
  }
  return TResult::NeedMore;
}
