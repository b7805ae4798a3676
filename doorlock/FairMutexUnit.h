// A mutex that hands itself over in arrival order. The encoder is shared by
// the PMS workers, the test dialog and the automatic reader's endless polls;
// with a plain mutex the poller could take the port again and again while an
// issue request waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TFairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};
