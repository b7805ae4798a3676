#include "MessageFramer.h"

void TMessageFramer::Append(std::string_view bytes) {
  if (!failed_) buffer_.append(bytes);
}

TMessageFramer::TResult TMessageFramer::Next(std::string& message) {
  if (failed_) return TResult::TooLong;
  const std::size_t nul = buffer_.find('\0', scanned_);
  if (nul == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxMessage) {
      Refuse(buffer_.size());
      return TResult::TooLong;
    }
    return TResult::NeedMore;
  }
  if (nul > kMaxMessage) {
    Refuse(nul);
    return TResult::TooLong;
  }
  message.assign(buffer_, 0, nul);
  buffer_.erase(0, nul + 1);
  scanned_ = 0;
  return TResult::Message;
}

void TMessageFramer::Refuse(std::size_t length) {
  failed_ = true;
  refusedLength_ = length;
  refusedHead_.assign(buffer_, 0, kKeptHead);
  buffer_.clear();
}
