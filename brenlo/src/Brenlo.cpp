// The five exports: a purge of what waits in the input queue, one request
// frame, a fixed wait, one look at the queue, an exact-count read and a purge
// of what is left.
#include <cerrno>
#include <cstring>

#include "BrenloInternal.h"
#include "brenlo.h"

namespace brenlo {
namespace {

// Covers sending 30 bytes at 4800 baud (about 63 ms) and the encoder's answer.
constexpr std::chrono::milliseconds kAnswerWait{800};
constexpr int32_t kReadDone = -1;
constexpr std::size_t kStatusIndex = 1;

// The queue is looked at once: bytes that come later (an answer after the
// wait) stay there, and the next exchange discards them before its frame goes
// out, since nothing that waited before the frame was sent can answer it.
// The write counts against the wait, so that flow control left on by another
// program (an encoder that never raises CTS) cannot hold the caller, and the
// caller's port lock, for longer than one exchange.
bool Exchange(int32_t handle, const Frame& request, uint8_t* answer, std::size_t answerSize) {
#ifndef _WIN32
  if (TcpIsLink(handle)) return TcpExchange(handle, request, answer, answerSize, kAnswerWait);
#endif
  PortPurgeInput(handle);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  const bool sent = PortWrite(handle, request.data(), request.size(), deadline);
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > left.zero()) PortSleep(std::chrono::ceil<std::chrono::milliseconds>(left));
  PortReadsReturnAtOnce(handle);
  std::size_t waiting = 0;
  bool received = false;
  if (sent && PortInputCount(handle, waiting) && waiting == answerSize)
    received = PortRead(handle, answer, answerSize);
  PortPurgeInput(handle);
  // A frame still held back after the wait has been given up on: it must not
  // reach the encoder later and write a card that nobody waits for.
  if (!sent || PortOutputPending(handle)) PortPurgeOutput(handle);
  return received;
}

bool IsHandle(int32_t handle) {
#ifndef _WIN32
  if (TcpIsLink(handle)) return true;
#endif
  return PortIsDevice(handle);
}

}  // namespace
}  // namespace brenlo

using namespace brenlo;

extern "C" {

BRENLO_API int32_t comm_open(const char* port_name) {
  if (port_name == nullptr) {
    errno = EINVAL;
    return -1;
  }
#ifndef _WIN32
  if (IsTcpName(port_name)) return TcpOpen(port_name);
#endif
  const int32_t handle = PortOpen(port_name);
  // Whatever waits on the line now (an answer to an exchange of a process
  // killed in the middle of it) cannot be an answer to this one.
  if (handle != -1) PortPurgeInput(handle);
  return handle;
}

BRENLO_API int32_t comm_close(int32_t handle) {
#ifndef _WIN32
  if (TcpIsLink(handle)) return TcpClose(handle);
#endif
  if (!PortIsDevice(handle)) return 0;
  return PortClose(handle);
}

BRENLO_API int32_t card_read(int32_t handle, uint8_t* answer) {
  if (answer == nullptr || !IsHandle(handle)) return 0;
  // Received into our own buffer so that the caller's stays untouched unless
  // a whole answer came.
  uint8_t received[kReadAnswerSize];
  if (!Exchange(handle, ReadFrame(), received, kReadAnswerSize)) return 0;
  std::memcpy(answer, received, kReadAnswerSize);
  answer[kTrailerIndex] = 0;
  return kReadDone;
}

BRENLO_API int32_t card_write(int32_t handle, const uint8_t* data, int32_t type) {
  if (data == nullptr || !IsHandle(handle)) return 0;
  uint8_t received[kWriteAnswerSize];
  if (!Exchange(handle, WriteFrame(data, type), received, kWriteAnswerSize)) return 0;
  return received[kStatusIndex];
}

BRENLO_API uint8_t crc(const uint8_t* frame) {
  if (frame == nullptr) return 0;
  return FrameCrc(frame);
}

}  // extern "C"
