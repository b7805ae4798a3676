// The PMS key link's records and their framing, without sockets: a record is
// two letters of record type, '|', then fields, each a two-character field id,
// its value and '|' (KA|ASOK|KC1|). On the wire each record stands between STX
// and ETX.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TFiasRecord {
  std::string Type;
  // In the order received or to be sent; ids may repeat (the first counts).
  std::vector<std::pair<std::string, std::string>> Fields;

  // The value of the first field `id`, or nullopt when absent.
  std::optional<std::string> Find(std::string_view id) const;
  // The value, empty when absent.
  std::string Value(std::string_view id) const { return Find(id).value_or(std::string()); }
  TFiasRecord& Add(std::string id, std::string value) {
    Fields.emplace_back(std::move(id), std::move(value));
    return *this;
  }
};

// Parses the bytes between STX and ETX, split on the raw '|' bytes; values are
// left as received (DecodeFiasRecord decodes them). nullopt (with `error` saying why) for a
// record type that is not two letters or digits, a missing '|' after it, a
// field shorter than its id, or a control character. An empty value is a
// field; a missing '|' after the last field is tolerated.
std::optional<TFiasRecord> ParseFiasRecord(std::string_view bytes, std::string& error);

// What could be read of a record that ParseFiasRecord refused: its first two
// bytes as the type and every well-formed field (a two-character id, no
// control character), so that a refusal can carry KC, WS and G#.
TFiasRecord SalvageFiasRecord(std::string_view bytes);

// The record read from the wire in `codePage`: type, ids and values each
// decoded on its own, after ParseFiasRecord or SalvageFiasRecord split the raw
// bytes, so that a value ending in a lone lead byte cannot take the next '|'
// and field with it. Bytes that do not decode become '?', as everywhere else.
TFiasRecord DecodeFiasRecord(const TFiasRecord& raw, const std::string& codePage);

// The bytes of a received record for the log, in UTF-8: each piece between
// '|' decoded on its own (the log writer shows its control characters).
std::string FiasRecordLogText(std::string_view bytes, const std::string& codePage);

// The record's bytes without STX/ETX. A value's '|' and control characters
// become blanks, so that a value can never split or end a record.
std::string FormatFiasRecord(const TFiasRecord& record);

// The record's bytes on the wire in `codePage` (see FormatFiasRecord). A
// character whose encoding holds '|', STX or ETX (a GBK trail byte 0x7C) is
// sent as '?'; each value so changed is added to `changed` (id and value, UTF-8).
std::string EncodeFiasRecord(const TFiasRecord& record, const std::string& codePage,
                             std::vector<std::string>* changed = nullptr);

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';

// Cuts the byte stream of one connection into records. Bytes outside a frame
// are dropped and handed out once per run, for the log; so is a frame longer
// than kMaxRecord, and a frame that an STX cut short.
class TFiasFramer {
 public:
  static constexpr std::size_t kMaxRecord = 4096;

  enum class TResult {
    Record,    // `out` holds the bytes of one record (without STX/ETX)
    Dropped,   // `out` holds bytes that were dropped
    NeedMore,  // nothing whole yet
  };

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  TResult Next(std::string& out);
  // What is held between calls: bounded by kMaxRecord + 2 once Next has run dry.
  std::size_t Buffered() const { return buffer_.size() - pos_; }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;  // bytes before it are consumed
};
