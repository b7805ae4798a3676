// What the exports are built from: the portable frame core and the calls
// that each operating system's backend provides.
#pragma once

#include <cerrno>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brenlo {

inline constexpr std::size_t kFrameSize = 30;
inline constexpr std::size_t kReadAnswerSize = 30;
inline constexpr std::size_t kWriteAnswerSize = 3;

// errno for an exchange on a line that is there but gave no fitting answer:
// 0 when a whole answer of the other kind came (a read answered "no card"),
// ENODATA when none came in time, and the encoder may still send it.
inline int MissingAnswerError(std::size_t waiting) {
  return waiting == kReadAnswerSize || waiting == kWriteAnswerSize ? 0 : ENODATA;
}
// errno for a serial link lost once any byte of the frame was handed to the
// driver: the encoder may have the frame. A link found lost before that keeps
// the device's own error (EIO, ENXIO, ENODEV), and then nothing went out.
inline constexpr int kLostAfterSending = EPIPE;
inline constexpr std::size_t kType1DataSize = 18;
inline constexpr std::size_t kType2DataSize = 5;
// The encoder does not check this byte's meaning, but the CRC covers it.
inline constexpr std::size_t kTrailerIndex = 27;
inline constexpr std::size_t kCrcIndex = 28;
// Bytes 1..27 are covered; the start marker is not.
inline constexpr std::size_t kCrcFirst = 1;
inline constexpr std::size_t kCrcCount = 27;

using Frame = std::array<uint8_t, kFrameSize>;

// ---- portable core (pure) ----

// CRC-8/MAXIM by its table, over any bytes.
uint8_t Crc8(const uint8_t* data, std::size_t size);
// The frame CRC: bytes 1 to 27.
uint8_t FrameCrc(const uint8_t* frame);
Frame ReadFrame();
// Type 1 reads 18 bytes of data, type 2 five; any other type gives 30 zero bytes.
Frame WriteFrame(const uint8_t* data, int32_t type);
// "COMn" (any letter case, n from 1, no leading zero) becomes /dev/ttyS(n-1);
// any other name is copied as it stands. False when the result does not fit.
bool DevicePath(const char* portName, char* out, std::size_t outSize);

// ---- backend, one per operating system ----

// Opens, locks and sets the line; -1 with nothing left open on any failure.
int32_t PortOpen(const char* portName);
// Non-zero when the handle was closed.
int32_t PortClose(int32_t handle);
// Whether the handle names an open serial device; nothing else is touched
// through it, so a stale handle that now names another file stays harmless.
bool PortIsDevice(int32_t handle);
// Writes the whole frame unless the deadline comes first (flow control may
// hold the line for ever); true when every byte was handed to the driver.
// On false errno is ETIMEDOUT when the deadline came, else the device's error
// when no byte went out and kLostAfterSending when some did.
bool PortWrite(int32_t handle, const uint8_t* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline);
// Whether written bytes are still waiting to go out on the line.
bool PortOutputPending(int32_t handle);
// Discards what waits in the output queue.
void PortPurgeOutput(int32_t handle);
// Sleeps the whole length, whatever interrupts it.
void PortSleep(std::chrono::milliseconds length);
// Makes reads return at once with what is already waiting.
void PortReadsReturnAtOnce(int32_t handle);
// Bytes waiting in the input queue; false when they cannot be counted.
bool PortInputCount(int32_t handle, std::size_t& count);
// Reads exactly size bytes.
bool PortRead(int32_t handle, uint8_t* data, std::size_t size);
// Discards the input queue only; the output queue is left alone.
void PortPurgeInput(int32_t handle);

enum class Drained {
  Quiet,    // nothing waits and quietUntil has passed
  Endless,  // the deadline or the byte budget came first
  Lost,     // the device hung up or failed; errno says how
};
// Reads and discards input until the line is quiet: nothing waiting once
// quietUntil has passed, where each byte that comes moves quietUntil on to at
// least its arrival plus `gap`. Waits in the system, never spins.
Drained PortDrainUntilQuiet(int32_t handle, std::chrono::steady_clock::time_point& quietUntil,
                            std::chrono::milliseconds gap, std::chrono::steady_clock::time_point deadline,
                            std::size_t budget);

// ---- the line's state between exchanges (portable, Brenlo.cpp) ----

// How long an encoder may take to answer: after an exchange that got no whole
// answer, the next frame goes out only once the line has been quiet this long
// since that frame, so that a late answer can never answer the next one.
inline constexpr std::chrono::milliseconds kLongestAnswerDelay{1500};
// Bytes of one answer come back to back; a pause this long ends it.
inline constexpr std::chrono::milliseconds kByteGap{100};
// More than any late answers can add up to: past it the line counts as flooded.
inline constexpr std::size_t kDrainBudget = 1024;
// When the next frame may go out after a frame sent at `frameAt` whose look,
// at `lookAt`, found `count` bytes waiting (`whole`: a complete answer).
std::chrono::steady_clock::time_point NextQuietUntil(std::chrono::steady_clock::time_point frameAt,
                                                     std::chrono::steady_clock::time_point lookAt,
                                                     std::size_t count, std::size_t answerSize);

// ---- serial device servers, "tcp://host:port" (POSIX) ----

bool IsTcpName(const char* portName);
// Connects within a few seconds; -1 with errno set (EINVAL: not host:port;
// ENXIO: no such host; EBUSY: already open here; else the connect's error).
int32_t TcpOpen(const char* portName);
bool TcpIsLink(int32_t handle);
int32_t TcpClose(int32_t handle);
// The serial exchange over the connection, connecting again first when the
// server dropped it; false without an answer of exactly answerSize bytes, with
// errno 0 when the link is there and the server's or connection's error when
// it is lost (EOVERFLOW: the line never went quiet). Everything, a new connect
// included, ends by `deadline`. `quietUntil` is the line's state (see NextQuietUntil).
bool TcpExchange(int32_t handle, const Frame& request, uint8_t* answer, std::size_t answerSize,
                 std::chrono::milliseconds wait, std::chrono::steady_clock::time_point& quietUntil,
                 std::chrono::steady_clock::time_point deadline);

}  // namespace brenlo
