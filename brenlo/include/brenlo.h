/*
 * brenlo: driver for the door lock card encoder on a serial port.
 *
 * The encoder speaks fixed 30-byte request frames at 4800 baud, 8 data bits,
 * no parity, one stop bit. Every exchange sends one frame, waits 800 ms and
 * takes one answer of fixed length (30 bytes for a read, 3 for a write) from
 * the port's input queue.
 *
 * Line settings: comm_open sets 4800 8N1 and keeps hardware flow control and
 * the modem control lines (CRTSCTS, CLOCAL, HUPCL) as it finds them. On POSIX
 * systems everything else is put into raw mode: no echo, no canonical input,
 * no signal characters, no input or output translation and no software flow
 * control, so that every byte value passes unchanged in both directions.
 *
 * Opening discards whatever waits in the port's input queue once the line is
 * set: bytes that arrived before the open (an answer meant for a process that
 * was killed in the middle of an exchange) cannot answer this process. Each
 * exchange likewise discards the input queue before it sends its frame. After
 * an exchange that found no whole answer (3 or 30 bytes) at its look, the
 * next frame goes out only once the line has been quiet for 1.5 s since that
 * frame (and 100 ms since the last byte): an answer that comes after the wait
 * is drained and can never answer the next frame.
 *
 * Bounds: every exchange, with its drain and a new connection to a device
 * server, ends within 3.5 s. A line that does not go quiet in time, or sends
 * more than 1 KiB while it is drained, fails the exchange as a lost link
 * (errno EOVERFLOW).
 *
 * Writing is bounded: the frame must be handed to the driver within the
 * exchange's 800 ms wait. When flow control holds the line (hardware flow
 * control left on by another program and no CTS from the encoder), the
 * exchange gives up at the end of the wait, discards what of the frame is still
 * queued so that it never reaches the encoder late, and reports a missing
 * answer.
 *
 * Error model: no function reports an error text or keeps a library error
 * state. Each returns a failure value that is documented with it; the caller
 * decides what to log. A null pointer argument, an invalid handle or a handle
 * that was already closed gives the failure value; nothing is sent and the
 * call returns at once. When card_read or card_write fails, errno tells a line
 * that is there but gave no fitting answer (0: a whole answer of the other
 * kind came, such as "no card" to a read; ENODATA: no whole answer came in
 * time, and the encoder may still send it late) from a link that is lost (the
 * system's error: EIO for a device that hung up or went away, the connection's
 * error for a device server, EOVERFLOW for a line that never goes quiet;
 * EBADF, EINVAL for a bad handle or pointer). A lost serial port stays lost:
 * close it and open it again. On a serial port the device's own error (EIO,
 * ENXIO, ENODEV) means the loss was found before any byte of the frame was
 * handed to the driver: nothing reached the encoder, and the frame may be sent
 * again on a port opened anew. A serial link lost once any of the frame went
 * out gives EPIPE: the encoder may have the frame.
 *
 * Serial device servers: a port name "tcp://host:port" (POSIX systems) opens a
 * raw TCP connection to a box that carries the encoder's serial line; the line
 * speed is set on the box. The handle is the socket and every function works
 * on it as on a serial port: the same frame, the same 800 ms wait, the same
 * exact count of waiting bytes, the same purge and drain. The connect gives up
 * after 3 seconds. When the server drops the connection, the exchange that
 * finds it dropped connects again first, onto the same handle; while the
 * server stays away every exchange fails at once (or after the connect
 * time-out) with the connect's errno.
 *
 * Thread safety: the library takes no locks beyond short ones around its
 * only state: the address behind each open device-server handle, and when
 * each open handle's line may take its next frame. Calls on
 * different handles may run at the same time from any threads. Exchanges on
 * one handle must not overlap: two at once would mix their frames and their
 * answers, so the caller serialises them. Each card_read and card_write on a
 * valid handle blocks its caller for at least 800 ms (less when it finds the
 * link lost) and at most 3.5 s.
 *
 * Memory: the library allocates nothing that the caller frees. Every buffer
 * is owned by the caller.
 */
#ifndef BRENLO_H
#define BRENLO_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(BRENLO_BUILDING)
#    define BRENLO_API __declspec(dllexport)
#  else
#    define BRENLO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define BRENLO_API __attribute__((visibility("default")))
#else
#  define BRENLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every request frame and of a read answer. */
#define BRENLO_FRAME_SIZE 30
/* Status codes of a write answer that the system tells apart. */
#define BRENLO_CARD_WRITTEN 0x38
#define BRENLO_FOREIGN_CARD 0x27
#define BRENLO_NO_CARD 0x39

/*
 * Opens the encoder's serial port for exclusive use and sets its line.
 *
 * port_name: NUL-terminated port name. "COMn" (n from 1, letters in any
 *   case) names the n-th serial port, /dev/ttyS(n-1) on POSIX systems;
 *   "tcp://host:port" (host a name, an IPv4 address or [IPv6]) a serial
 *   device server; any other text is used as the device path as it stands.
 *
 * Returns the port handle (on POSIX systems the file descriptor), or -1 when
 * port_name is null, the port does not exist, is not a terminal, is already
 * held by another program or by an earlier comm_open, or refuses the line
 * settings. On -1 nothing stays open, and on POSIX systems errno says why
 * (ENOENT: no such device; EACCES: no permission; EWOULDBLOCK: held by
 * another process; ENOTTY: not a terminal; EINVAL: line settings refused).
 * For a device server: EINVAL (not host:port), ENXIO (no such host), EBUSY
 * (already open in this process), ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH.
 * On success the input queue is empty.
 */
BRENLO_API int32_t comm_open(const char *port_name);

/*
 * Closes a handle that comm_open returned and gives up its exclusive hold.
 *
 * handle: a handle from comm_open.
 *
 * Returns non-zero when the handle was closed, 0 when it was not (-1, a
 * handle already closed, or a handle that names no serial device; such a
 * handle is left alone).
 */
BRENLO_API int32_t comm_close(int32_t handle);

/*
 * Asks the encoder for the card that lies on it.
 *
 * handle: a handle from comm_open.
 * answer: the caller's buffer of at least 30 bytes.
 *
 * Returns -1 (all bits set) when a 30-byte answer was read: the buffer then
 * holds the answer as received, except byte 27, which is set to 0. The card's
 * serial bytes are bytes 15, 16 and 17. Markers and CRC of the answer are not
 * checked. Returns 0 otherwise (no answer, a late answer, an answer of any
 * other length, a frame that could not be written within the wait, an invalid
 * handle, a null buffer); the buffer is then left untouched. Input left in the
 * port's queue is discarded in every case once the frame was sent.
 */
BRENLO_API int32_t card_read(int32_t handle, uint8_t *answer);

/*
 * Writes a card.
 *
 * handle: a handle from comm_open.
 * data: the caller's data: 18 bytes (the guest card block) for type 1,
 *   5 bytes for type 2. Must not be null, whatever the type.
 * type: 1 or 2. Any other value sends a frame of 30 zero bytes, without
 *   markers or CRC, and awaits its answer like any other.
 *
 * Returns the status byte (byte 1) of the encoder's 3-byte answer, 0 to 255:
 * BRENLO_CARD_WRITTEN, BRENLO_FOREIGN_CARD, BRENLO_NO_CARD or another code.
 * Returns 0 when no 3-byte answer came (no answer, a late answer, another
 * length, a frame that could not be written within the wait), for an invalid
 * handle and for a null data pointer. A status byte
 * of 0 cannot be told from a missing answer.
 */
BRENLO_API int32_t card_write(int32_t handle, const uint8_t *data, int32_t type);

/*
 * Computes the frame CRC: CRC-8/MAXIM (polynomial x^8 + x^5 + x^4 + 1,
 * reflected, initial value 0, no final XOR) over bytes 1 to 27 of a frame.
 * Bytes 0, 28 and 29 are not read.
 *
 * frame: a 30-byte frame.
 *
 * Returns the CRC, or 0 for a null pointer.
 */
BRENLO_API uint8_t crc(const uint8_t *frame);

#ifdef __cplusplus
}
#endif

#endif /* BRENLO_H */
