// The PMS framing: each message is the bytes before one NUL. A pure state
// machine over the bytes of one connection; the socket side stays in the
// listener.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class TMessageFramer {
 public:
  // Longest message accepted, NUL not counted. Also bounds what one
  // connection can make us buffer.
  static constexpr std::size_t kMaxMessage = 16384;

  enum class TResult {
    Message,   // a whole message was taken from the buffer
    NeedMore,  // no NUL yet; append what arrives next
    TooLong,   // over kMaxMessage: the connection is to be dropped
  };

  void Append(std::string_view bytes);
  // Takes the next message (without its NUL) into `message`. Bytes after the
  // NUL stay buffered for the next call. Once TooLong, always TooLong.
  TResult Next(std::string& message);
  std::size_t Buffered() const { return buffer_.size(); }
  // The bytes of the message begun (no NUL yet), for the log.
  std::string_view Pending() const { return buffer_; }

  // What a refused message was, for the log: its length (so far, when no
  // NUL had come yet) and its first bytes.
  static constexpr std::size_t kKeptHead = 32;
  std::size_t RefusedLength() const { return refusedLength_; }
  const std::string& RefusedHead() const { return refusedHead_; }

 private:
  void Refuse(std::size_t length);

  std::string buffer_;
  std::string refusedHead_;
  std::size_t refusedLength_ = 0;
  std::size_t scanned_ = 0;  // bytes already known to hold no NUL
  bool failed_ = false;
};
