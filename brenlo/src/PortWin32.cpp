// Win32 backend: the communications API on a handle from CreateFileA.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "BrenloInternal.h"

namespace brenlo {
namespace {

// Kernel handles fit in 32 bits, also in 64-bit processes, so the value that
// crosses the C interface is the handle itself, sign-extended back.
HANDLE ToHandle(int32_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }
int32_t FromHandle(HANDLE handle) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle)); }

}  // namespace

int32_t PortOpen(const char* portName) {
  // No sharing: a second open of the port fails while this one lasts.
  const HANDLE port = CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return -1;
  DCB line{};
  line.DCBlength = sizeof line;
  if (!GetCommState(port, &line)) {
    CloseHandle(port);
    return -1;
  }
  // 4800 8N1; flow control, special characters and buffer limits stay as read.
  line.BaudRate = CBR_4800;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  if (!SetCommState(port, &line)) {
    CloseHandle(port);
    return -1;
  }
  return FromHandle(port);
}

int32_t PortClose(int32_t handle) { return CloseHandle(ToHandle(handle)) ? 1 : 0; }

bool PortIsDevice(int32_t handle) {
  return handle != -1 && GetFileType(ToHandle(handle)) == FILE_TYPE_CHAR;
}

bool PortWrite(int32_t handle, const uint8_t* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // A write time-out for this write only, put back afterwards: without one
  // WriteFile waits for as long as flow control holds the line.
  COMMTIMEOUTS found{};
  const bool haveFound = GetCommTimeouts(ToHandle(handle), &found) != FALSE;
  if (haveFound) {
    COMMTIMEOUTS bounded = found;
    bounded.WriteTotalTimeoutMultiplier = 0;
    bounded.WriteTotalTimeoutConstant = static_cast<DWORD>(left.count());
    SetCommTimeouts(ToHandle(handle), &bounded);
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(ToHandle(handle), data, static_cast<DWORD>(size), &written, nullptr);
  if (haveFound) SetCommTimeouts(ToHandle(handle), &found);
  errno = !ok ? (written > 0 ? kLostAfterSending : EIO) : written == size ? 0 : ETIMEDOUT;
  return ok && written == size;
}

bool PortOutputPending(int32_t handle) {
  DWORD errors = 0;
  COMSTAT status{};
  return ClearCommError(ToHandle(handle), &errors, &status) && status.cbOutQue > 0;
}

void PortPurgeOutput(int32_t handle) { PurgeComm(ToHandle(handle), PURGE_TXABORT | PURGE_TXCLEAR); }

void PortSleep(std::chrono::milliseconds length) { Sleep(static_cast<DWORD>(length.count())); }

void PortReadsReturnAtOnce(int32_t handle) {
  COMMTIMEOUTS timeouts{};
  if (!GetCommTimeouts(ToHandle(handle), &timeouts)) return;
  // This combination makes ReadFile return at once with what is waiting;
  // the write time-outs stay as read.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  SetCommTimeouts(ToHandle(handle), &timeouts);
}

bool PortInputCount(int32_t handle, std::size_t& count) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(ToHandle(handle), &errors, &status)) return false;
  count = status.cbInQue;
  return true;
}

bool PortRead(int32_t handle, uint8_t* data, std::size_t size) {
  DWORD got = 0;
  return ReadFile(ToHandle(handle), data, static_cast<DWORD>(size), &got, nullptr) && got == size;
}

void PortPurgeInput(int32_t handle) { PurgeComm(ToHandle(handle), PURGE_RXCLEAR); }

// A synchronous handle cannot wait for input with a time limit, so the queue
// is looked at every few milliseconds.
Drained PortDrainUntilQuiet(int32_t handle, std::chrono::steady_clock::time_point& quietUntil,
                            std::chrono::milliseconds gap, std::chrono::steady_clock::time_point deadline,
                            std::size_t budget) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLook{10};
  PortReadsReturnAtOnce(handle);
  uint8_t junk[256];
  std::size_t discarded = 0;
  while (true) {
    std::size_t waiting = 0;
    if (!PortInputCount(handle, waiting)) {
      errno = EIO;
      return Drained::Lost;
    }
    const auto now = Clock::now();
    if (waiting > 0) {
      DWORD got = 0;
      const DWORD most = static_cast<DWORD>(waiting < sizeof junk ? waiting : sizeof junk);
      if (!ReadFile(ToHandle(handle), junk, most, &got, nullptr)) {
        errno = EIO;
        return Drained::Lost;
      }
      discarded += got;
      if (now + gap > quietUntil) quietUntil = now + gap;
      if (discarded > budget || now >= deadline) return Drained::Endless;
      continue;
    }
    if (now >= quietUntil) return Drained::Quiet;
    if (now >= deadline) return Drained::Endless;
    PortSleep(kLook);
  }
}

}  // namespace brenlo
