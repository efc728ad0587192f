// The packet engine (mrp_) and the tunnel device (mr_tun_): a flat C
// interface over a userspace IPv4/IPv6 TCP/UDP terminator and a Linux TUN.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Packet engine --------------------------------------------------------

typedef struct mrp_engine mrp_engine;

// Everything the engine produces leaves through these callbacks. They run
// synchronously inside the engine's calls and must not call back into the
// engine; buffers are valid only during the call.
typedef struct mrp_callbacks {
  // A new flow from the application's first TCP SYN or UDP datagram. `host` is
  // the numeric remote address, `port` in host order, `udp` 1 for UDP.
  void (*on_open)(void* ctx, uint64_t id, const char* host, uint16_t port, int udp);
  // Application-to-remote bytes: one UDP datagram, or a run of in-order TCP payload.
  void (*on_data)(void* ctx, uint64_t id, const uint8_t* data, size_t length);
  // The flow ended; reported at most once per flow.
  void (*on_close)(void* ctx, uint64_t id);
  // One complete IPv4 or IPv6 packet for the tunnel.
  void (*on_output)(void* ctx, const uint8_t* packet, size_t length);
  // The application finished sending on a TCP flow. May be null.
  void (*on_fin)(void* ctx, uint64_t id);
} mrp_callbacks;

// Null when a required callback is missing, memory runs out or /dev/urandom
// cannot be read.
mrp_engine* mrp_new(void* ctx, mrp_callbacks callbacks);
// One IP packet from the tunnel: 0 consumed, -1 dropped.
int mrp_input(mrp_engine* engine, const uint8_t* packet, size_t length);
// Advances the engine clock (milliseconds, monotonic) and runs the time-outs.
void mrp_tick(mrp_engine* engine, uint64_t now_ms);
// The remote side of the flow is connected.
void mrp_remote_open(mrp_engine* engine, uint64_t id);
// Bytes from the remote side: 0 accepted, -1 refused (a TCP flow is reset when
// its send buffer overflows).
int mrp_remote_data(mrp_engine* engine, uint64_t id, const uint8_t* data, size_t length);
// How many bytes mrp_remote_data accepts now.
size_t mrp_remote_capacity(mrp_engine* engine, uint64_t id);
// The remote side finished sending.
void mrp_remote_close(mrp_engine* engine, uint64_t id);
// The remote side failed; the application sees a reset.
void mrp_remote_abort(mrp_engine* engine, uint64_t id);
// Removes every flow (reporting on_close) and frees the engine. Accepts null.
void mrp_free(mrp_engine* engine);

// ---- Tunnel device ----------------------------------------------------------

// Creates a utunN interface; writes its name (NUL-terminated at
// name[capacity-1]) and returns a non-blocking, close-on-exec descriptor.
// capacity must be at least 16. -1 with errno on failure.
int mr_tun_open(char* name, size_t capacity);
// Reads one IP packet without its 4-byte header. capacity must be at least
// 40. EMSGSIZE for a short or truncated packet, EPROTO when the header does
// not match the IP version.
ssize_t mr_tun_read(int fd, uint8_t* buffer, size_t capacity);
// Writes one IPv4 or IPv6 packet (length 1..65575) with its header; returns
// length. EAFNOSUPPORT for other versions, EIO for a partial write.
ssize_t mr_tun_write(int fd, const uint8_t* packet, size_t length);

// ---- Tunnel device with offloads, in batches ------------------------------

// A utunN whose frames carry the kernel's virtio-net header, with checksum
// and TCP segmentation offload for IPv4 and IPv6, read and written in
// batches through io_uring (one frame per syscall where the kernel refuses
// io_uring). Single-threaded, like the engine it feeds.
typedef struct mr_tun_io mr_tun_io;

// Receives one IP packet read from the device; valid only during the call.
typedef void (*mr_tun_sink)(void* ctx, const uint8_t* packet, size_t length);

// The device's own failures, beside -1 with errno: a read that returned no
// bytes (the device went away), and a frame the device took only in part.
enum { MR_TUN_CLOSED = -2, MR_TUN_SHORT = -3 };

// Creates the interface and writes its name as mr_tun_open does. Null with
// errno on failure.
mr_tun_io* mr_tun_io_open(char* name, size_t capacity);
// The non-blocking descriptor, to wait for reading or writing; owned by the
// handle.
int mr_tun_io_fd(const mr_tun_io* io);
// Reads until the device is empty or `budget` frames were read, handing
// every IP packet to `sink`: the kernel's large TCP frames arrive cut into
// segments of their segment size, each with a complete checksum. What was
// queued, before or by `sink`, is written between the reads (with io_uring,
// in the same submissions); a failed write there is reported by the next
// mr_tun_io_flush. Returns the frames read; -1 with errno when a read
// fails, MR_TUN_CLOSED when a read returns no bytes.
int mr_tun_io_receive(mr_tun_io* io, mr_tun_sink sink, void* ctx, size_t budget);
// Queues one IPv4 or IPv6 packet (length 1..65575, copied) for the device.
// A flow's consecutive TCP segments leave as one frame the kernel takes
// whole, and a pure ACK that another one of its flow covers is not sent. A
// full batch is written first. At most 4096 packets and 4,194,304 bytes
// wait unwritten; past that, or for a malformed packet, -1 with errno
// (ENOBUFS, EINVAL, EAFNOSUPPORT) and nothing is queued. 0 otherwise.
int mr_tun_io_send(mr_tun_io* io, const uint8_t* packet, size_t length);
// Writes what is queued. 0 once everything left; -1 with EAGAIN when the
// device would block, with the rest still queued in order (wait until the
// descriptor is writable and flush again); -1 with errno for a failed write
// and MR_TUN_SHORT for a frame written only in part. A failure is final:
// the queue is dropped and every later flush reports it again.
int mr_tun_io_flush(mr_tun_io* io);
// Closes the device; what is still queued is dropped. Accepts null.
void mr_tun_io_close(mr_tun_io* io);

#ifdef __cplusplus
}
#endif
