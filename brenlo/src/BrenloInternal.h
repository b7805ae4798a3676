// What the exports are built from: the portable frame core and the calls
// that each operating system's backend provides.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brenlo {

inline constexpr std::size_t kFrameSize = 30;
inline constexpr std::size_t kReadAnswerSize = 30;
inline constexpr std::size_t kWriteAnswerSize = 3;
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

// ---- serial device servers, "tcp://host:port" (POSIX) ----

bool IsTcpName(const char* portName);
// Connects within a few seconds; -1 with errno set (EINVAL: not host:port;
// ENXIO: no such host; EBUSY: already open here; else the connect's error).
int32_t TcpOpen(const char* portName);
bool TcpIsLink(int32_t handle);
int32_t TcpClose(int32_t handle);
// The serial exchange over the connection, connecting again first when the
// server dropped it; false without an answer of exactly answerSize bytes.
bool TcpExchange(int32_t handle, const Frame& request, uint8_t* answer, std::size_t answerSize,
                 std::chrono::milliseconds wait);

}  // namespace brenlo
