// The five exports: a line left quiet by the last exchange, one request
// frame, a fixed wait, one look at the queue, an exact-count read and a purge
// of what is left.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <mutex>
#endif

#include "BrenloInternal.h"
#include "brenlo.h"

namespace brenlo {
namespace {

// Covers sending 30 bytes at 4800 baud (about 63 ms) and the encoder's answer.
constexpr std::chrono::milliseconds kAnswerWait{800};
// The whole exchange, a drain and a new connection to a device server
// included, ends within this: a caller's stop never waits on an encoder for
// long, whatever the line does.
constexpr std::chrono::milliseconds kExchangeLimit{3500};
constexpr int32_t kReadDone = -1;
constexpr std::size_t kStatusIndex = 1;

// When each handle's line may take the next frame; an entry lives from
// comm_open to comm_close. MinGW's win32 thread model has no std::mutex.
#ifdef _WIN32
SRWLOCK LinesLock = SRWLOCK_INIT;
class LinesGuard {
 public:
  LinesGuard() { AcquireSRWLockExclusive(&LinesLock); }
  ~LinesGuard() { ReleaseSRWLockExclusive(&LinesLock); }
  LinesGuard(const LinesGuard&) = delete;
  LinesGuard& operator=(const LinesGuard&) = delete;
};
#else
std::mutex LinesMutex;
class LinesGuard {
 public:
  LinesGuard() : lock_(LinesMutex) {}

 private:
  std::lock_guard<std::mutex> lock_;
};
#endif
// Of this file only, so that nothing of the map leaves the library.
struct LineState {
  std::chrono::steady_clock::time_point quietUntil;
};

std::map<int32_t, LineState>& Lines() {
  static std::map<int32_t, LineState> lines;
  return lines;
}

std::chrono::steady_clock::time_point QuietUntil(int32_t handle) {
  LinesGuard guard;
  const auto it = Lines().find(handle);
  return it == Lines().end() ? std::chrono::steady_clock::time_point{} : it->second.quietUntil;
}

void SetQuietUntil(int32_t handle, std::chrono::steady_clock::time_point when) {
  LinesGuard guard;
  Lines()[handle].quietUntil = when;
}

void ForgetLine(int32_t handle) {
  LinesGuard guard;
  Lines().erase(handle);
}

// The queue is looked at once: bytes that come later (an answer after the
// wait) stay there. An exchange that found no whole answer leaves the line
// unsettled, and the next one first drains it until it has been quiet for the
// longest answer delay, so that the late answer cannot pass for its own.
// The write counts against the wait, so that flow control left on by another
// program (an encoder that never raises CTS) cannot hold the caller, and the
// caller's port lock, for longer than one exchange. errno: 0 unless the link
// is lost.
bool SerialExchange(int32_t handle, const Frame& request, uint8_t* answer, std::size_t answerSize,
                    std::chrono::steady_clock::time_point deadline) {
  auto quietUntil = QuietUntil(handle);
  switch (PortDrainUntilQuiet(handle, quietUntil, kByteGap, deadline - kAnswerWait, kDrainBudget)) {
    case Drained::Quiet: break;
    case Drained::Endless:
      SetQuietUntil(handle, quietUntil);
      errno = EOVERFLOW;
      return false;
    case Drained::Lost: return false;
  }
  PortPurgeInput(handle);
  const auto frameAt = std::chrono::steady_clock::now();
  const auto lookAt = frameAt + kAnswerWait;
  const bool sent = PortWrite(handle, request.data(), request.size(), lookAt);
  if (!sent && errno != ETIMEDOUT) return false;  // the device is gone: no wait for an answer
  const auto left = lookAt - std::chrono::steady_clock::now();
  if (left > left.zero()) PortSleep(std::chrono::ceil<std::chrono::milliseconds>(left));
  PortReadsReturnAtOnce(handle);
  std::size_t waiting = 0;
  if (!PortInputCount(handle, waiting)) {
    errno = kLostAfterSending;  // the frame, or a part held back by flow control, may be out
    return false;
  }
  const bool received = sent && waiting == answerSize && PortRead(handle, answer, answerSize);
  PortPurgeInput(handle);
  // A frame still held back after the wait has been given up on: it must not
  // reach the encoder later and write a card that nobody waits for.
  if (!sent || PortOutputPending(handle)) PortPurgeOutput(handle);
  SetQuietUntil(handle, NextQuietUntil(frameAt, std::chrono::steady_clock::now(), sent ? waiting : 0, answerSize));
  errno = received || !sent ? 0 : MissingAnswerError(waiting);
  return received;
}

bool Exchange(int32_t handle, const Frame& request, uint8_t* answer, std::size_t answerSize) {
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
#ifndef _WIN32
  if (TcpIsLink(handle)) {
    auto quietUntil = QuietUntil(handle);
    const bool received = TcpExchange(handle, request, answer, answerSize, kAnswerWait, quietUntil, deadline);
    const int error = errno;
    SetQuietUntil(handle, quietUntil);
    errno = error;
    return received;
  }
#endif
  return SerialExchange(handle, request, answer, answerSize, deadline);
}

bool IsHandle(int32_t handle) {
#ifndef _WIN32
  if (TcpIsLink(handle)) return true;
#endif
  return PortIsDevice(handle);
}

}  // namespace

std::chrono::steady_clock::time_point NextQuietUntil(std::chrono::steady_clock::time_point frameAt,
                                                     std::chrono::steady_clock::time_point lookAt,
                                                     std::size_t count, std::size_t answerSize) {
  // The answer asked for: the encoder is done with the frame.
  if (count == answerSize) return lookAt;
  // A whole answer of the other kind (a read answered with a status) ended
  // the frame too; the gap lets the rest of a longer answer show itself.
  if (count == kReadAnswerSize || count == kWriteAnswerSize) return lookAt + kByteGap;
  return std::max(frameAt + kLongestAnswerDelay, lookAt + kByteGap);
}

}  // namespace brenlo

using namespace brenlo;

extern "C" {

BRENLO_API int32_t comm_open(const char* port_name) {
  if (port_name == nullptr) {
    errno = EINVAL;
    return -1;
  }
#ifndef _WIN32
  if (IsTcpName(port_name)) {
    const int32_t link = TcpOpen(port_name);
    if (link != -1) ForgetLine(link);
    return link;
  }
#endif
  const int32_t handle = PortOpen(port_name);
  // Whatever waits on the line now (an answer to an exchange of a process
  // killed in the middle of it) cannot be an answer to this one.
  if (handle != -1) {
    PortPurgeInput(handle);
    ForgetLine(handle);
  }
  return handle;
}

BRENLO_API int32_t comm_close(int32_t handle) {
  int32_t closed = 0;
#ifndef _WIN32
  const bool link = TcpIsLink(handle);
  if (link) closed = TcpClose(handle);
#else
  const bool link = false;
#endif
  if (!link && PortIsDevice(handle)) closed = PortClose(handle);
  if (closed != 0) ForgetLine(handle);
  return closed;
}

BRENLO_API int32_t card_read(int32_t handle, uint8_t* answer) {
  if (answer == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (!IsHandle(handle)) {
    errno = EBADF;
    return 0;
  }
  // Received into our own buffer so that the caller's stays untouched unless
  // a whole answer came.
  uint8_t received[kReadAnswerSize];
  if (!Exchange(handle, ReadFrame(), received, kReadAnswerSize)) return 0;
  std::memcpy(answer, received, kReadAnswerSize);
  answer[kTrailerIndex] = 0;
  return kReadDone;
}

BRENLO_API int32_t card_write(int32_t handle, const uint8_t* data, int32_t type) {
  if (data == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (!IsHandle(handle)) {
    errno = EBADF;
    return 0;
  }
  uint8_t received[kWriteAnswerSize];
  if (!Exchange(handle, WriteFrame(data, type), received, kWriteAnswerSize)) return 0;
  return received[kStatusIndex];
}

BRENLO_API uint8_t crc(const uint8_t* frame) {
  if (frame == nullptr) return 0;
  return FrameCrc(frame);
}

}  // extern "C"
