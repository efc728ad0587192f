// The tunnel device on Linux: /dev/net/tun in TUN mode, either with the
// kernel's 4-byte packet-information header (host-order flags,
// network-order protocol) in front of every packet, or with its virtio-net
// header and offloads, read and written in batches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "packet/internal.h"

namespace {

// The kernel's interface names take IFNAMSIZ bytes with their NUL.
constexpr size_t kMinNameCapacity = IFNAMSIZ;
// A read buffer must hold at least a whole IPv6 header, so that every packet
// that is not cut can be checked against its version.
constexpr size_t kMinReadCapacity = 40;
constexpr size_t kInfoHeader = sizeof(tun_pi);
constexpr char kNameTemplate[] = "utun%d";
constexpr uint16_t kProtoIpv4 = 0x0800;
constexpr uint16_t kProtoIpv6 = 0x86DD;
// What the offloading device takes from the kernel unfinished: checksums,
// and TCP frames of up to 64 KiB over IPv4 and IPv6, cut into segments here.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Closes a descriptor on the failure paths, keeping errno.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Creates a utunN with `flags` and writes its name; a non-blocking,
// close-on-exec descriptor, or -1 with errno.
int open_device(char* name, size_t capacity, short flags, unsigned offloads) {
  if (!name || capacity < kMinNameCapacity) {
    errno = EINVAL;
    return -1;
  }
  FdGuard fd{::open("/dev/net/tun", O_RDWR | O_CLOEXEC)};
  if (fd.fd < 0) return -1;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, kNameTemplate, sizeof kNameTemplate);
  ifr.ifr_flags = flags;
  if (::ioctl(fd.fd, TUNSETIFF, &ifr) < 0) return -1;
  if (offloads && ::ioctl(fd.fd, TUNSETOFFLOAD, offloads) < 0) return -1;
  size_t n = strnlen(ifr.ifr_name, IFNAMSIZ);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(name, ifr.ifr_name, n);
  std::memset(name + n, 0, capacity - n);
  if (::fcntl(fd.fd, F_SETFL, O_NONBLOCK) < 0) return -1;
  return fd.release();
}

}  // namespace

// The offloading device: its descriptor, the scratch space for a frame's
// headers, the write queue, and its io_uring with a read buffer per read in
// flight; `frame` is the one read buffer where the kernel refuses io_uring.
struct mr_tun_io {
  int fd = -1;
  std::unique_ptr<uint8_t[]> frame{new uint8_t[mb::packet::kMaxFrame]};
  std::unique_ptr<uint8_t[]> scratch{new uint8_t[mb::packet::kMaxSegmentHeaders]};
  mb::packet::FrameQueue queue;
  bool blocked = false;    // the last write would have blocked; the owner waits for writability
  int failure = 0;         // the first failed write (an errno, or MR_TUN_SHORT); final
  std::vector<int> write_results;  // each queued frame's write result in a ring round
  std::vector<char> written;       // which frames left
  bool ring_ready = false;
  bool ring_failed = false;  // a submission failed: the device is unusable
  io_uring ring{};
  std::unique_ptr<uint8_t[]> ring_frames;  // kRingReads frames
  ~mr_tun_io() {
    if (ring_ready) io_uring_queue_exit(&ring);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Reads per io_uring round: a few frames of up to 64 KiB, since one frame
// may already hold a whole TCP window.
constexpr unsigned kRingReads = 8;
// Submission entries: the reads and a round's writes; more writes go in
// further submissions.
constexpr unsigned kRingEntries = 256;
// Marks a read's completion (its buffer index below); writes carry their
// frame index.
constexpr uint64_t kReadTag = 1ull << 32;
// A write that was prepared but never completed.
constexpr int kNotWritten = -EAGAIN;
// A batch is written before it grows past a whole window of the largest
// frames or many small packets, so that the queue fills towards its bound
// only while the device blocks.
constexpr size_t kBatchBytes = 512 * 1024;
constexpr size_t kBatchPackets = 1024;

// Records the first write failure; the queue is dropped, since the owner's
// session ends with it.
void fail_writes(mr_tun_io* io, int failure) {
  if (io->failure == 0) io->failure = failure;
  io->queue.clear();
}

// Reports the recorded failure as the flush's result.
int report_failure(mr_tun_io* io) {
  if (io->failure == MR_TUN_SHORT) return MR_TUN_SHORT;
  errno = io->failure;
  return -1;
}

// Keeps the frames whose write would have blocked, in order, and drops the
// rest; a failed or partial write fails the device. `results` holds each
// frame's write result.
int settle_writes(mr_tun_io* io, const int* results) {
  size_t count = io->queue.size();
  io->written.assign(count, 1);
  bool blocked = false;
  for (size_t i = 0; i < count; ++i) {
    int r = results[i];
    if (r == -EAGAIN) {
      io->written[i] = 0;
      blocked = true;
    } else if (r < 0) {
      fail_writes(io, -r);
      return report_failure(io);
    } else if (static_cast<size_t>(r) != io->queue.frame_length(i)) {
      fail_writes(io, MR_TUN_SHORT);
      return report_failure(io);
    }
  }
  io->blocked = blocked;
  if (!blocked) {
    io->queue.clear();
    return 0;
  }
  io->queue.remove_written(io->written);
  errno = EAGAIN;
  return -1;
}

// Submits the prepared entries, waits for all of them (the device completes
// them at once, with RWF_NOWAIT), and hands each read's
// result to `results` and each write's to `write_results`, by index. A
// failed submission leaves entries whose fate is unknown, so the ring is not
// used again.
void ring_round(mr_tun_io* io, unsigned count, int* results) {
  if (count == 0 || io->ring_failed) return;
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(&io->ring, count);
  } while (submitted == -EINTR);
  if (submitted < 0) {
    io->ring_failed = true;
    return;
  }
  unsigned seen = 0;
  while (seen < count) {
    io_uring_cqe* cqe = nullptr;
    int waited = io_uring_wait_cqe(&io->ring, &cqe);
    if (waited == -EINTR) continue;
    if (waited < 0) {
      io->ring_failed = true;
      return;
    }
    uint64_t tag = cqe->user_data;
    if (tag & kReadTag) {
      if (results && (tag & ~kReadTag) < kRingReads) results[tag & ~kReadTag] = cqe->res;
    } else if (tag < io->write_results.size()) {
      io->write_results[tag] = cqe->res;
    }
    io_uring_cqe_seen(&io->ring, cqe);
    ++seen;
  }
}

// Prepares the queued frames as writes, submitting when the ring fills.
unsigned prepare_writes(mr_tun_io* io) {
  io->queue.seal();
  io->write_results.assign(io->queue.size(), kNotWritten);
  unsigned pending = 0;
  for (size_t i = 0; i < io->queue.size() && !io->ring_failed; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&io->ring);
    if (!sqe) {
      ring_round(io, pending, nullptr);
      pending = 0;
      sqe = io_uring_get_sqe(&io->ring);
      if (!sqe) break;
    }
    io_uring_prep_write(sqe, io->fd, io->queue.frame(i), static_cast<unsigned>(io->queue.frame_length(i)), 0);
    // A device that cannot take the frame answers EAGAIN instead of
    // holding the submission.
    sqe->rw_flags = RWF_NOWAIT;
    sqe->user_data = i;
    ++pending;
  }
  return pending;
}

// After a round: the writes' results, or the ring's own failure.
int settle_ring_writes(mr_tun_io* io) {
  if (io->ring_failed) {
    fail_writes(io, EIO);
    return report_failure(io);
  }
  return settle_writes(io, io->write_results.data());
}

// Each round submits the queued writes and then the reads at once: the
// kernel answers an ACK written with the next data inside the same call, so
// the reads behind it find that data.
int ring_receive(mr_tun_io* io, mr_tun_sink sink, void* ctx, size_t budget) {
  int frames = 0;
  int read_failure = 0;
  bool closed = false;
  while (static_cast<size_t>(frames) < budget && !io->ring_failed && !closed) {
    bool writing = io->failure == 0 && io->queue.size() > 0;
    unsigned pending = writing ? prepare_writes(io) : 0;
    unsigned reads = static_cast<unsigned>(std::min<size_t>(kRingReads, budget - static_cast<size_t>(frames)));
    int results[kRingReads];
    std::fill(results, results + kRingReads, -EAGAIN);
    for (unsigned i = 0; i < reads; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&io->ring);
      if (!sqe) {
        ring_round(io, pending, results);
        pending = 0;
        sqe = io_uring_get_sqe(&io->ring);
        if (!sqe) break;
      }
      io_uring_prep_read(sqe, io->fd, io->ring_frames.get() + i * mb::packet::kMaxFrame,
                         static_cast<unsigned>(mb::packet::kMaxFrame), 0);
      sqe->rw_flags = RWF_NOWAIT;
      sqe->user_data = kReadTag | i;
      ++pending;
    }
    ring_round(io, pending, results);
    // A failed write is kept for the owner's next flush.
    if (writing) (void)settle_ring_writes(io);
    int got = 0;
    for (unsigned i = 0; i < reads; ++i) {
      if (results[i] == 0) closed = true;
      if (results[i] < 0 && results[i] != -EAGAIN && results[i] != -EINTR) read_failure = -results[i];
      if (results[i] <= 0) continue;
      ++got;
      (void)mb::packet::split_frame(io->ring_frames.get() + i * mb::packet::kMaxFrame,
                                    static_cast<size_t>(results[i]), io->scratch.get(), sink, ctx);
    }
    frames += got;
    // Nothing came, even after this round's writes: the device is empty.
    if (got == 0) break;
  }
  if (closed) return MR_TUN_CLOSED;
  if (io->ring_failed || (frames == 0 && read_failure)) {
    errno = io->ring_failed ? EIO : read_failure;
    return -1;
  }
  return frames;
}

int ring_flush(mr_tun_io* io) {
  unsigned pending = prepare_writes(io);
  ring_round(io, pending, nullptr);
  return settle_ring_writes(io);
}

// Writes the queue one frame per syscall, stopping where the device would
// block.
int plain_flush(mr_tun_io* io) {
  io->queue.seal();
  io->write_results.assign(io->queue.size(), kNotWritten);
  for (size_t i = 0; i < io->queue.size(); ++i) {
    ssize_t n;
    do {
      n = ::write(io->fd, io->queue.frame(i), io->queue.frame_length(i));
    } while (n < 0 && errno == EINTR);
    io->write_results[i] = n < 0 ? -errno : static_cast<int>(n);
    if (n < 0 || static_cast<size_t>(n) != io->queue.frame_length(i)) break;
  }
  return settle_writes(io, io->write_results.data());
}

int flush_queue(mr_tun_io* io) {
  if (io->failure != 0) return report_failure(io);
  if (io->queue.size() == 0) {
    io->blocked = false;
    return 0;
  }
  return io->ring_ready ? ring_flush(io) : plain_flush(io);
}

// Moves the device's reads and writes to io_uring; false where the kernel
// refuses it, and the device then reads and writes one frame per syscall.
bool use_ring(mr_tun_io* io) {
  if (io_uring_queue_init(kRingEntries, &io->ring, 0) < 0) return false;
  io->ring_ready = true;
  io->ring_frames.reset(new uint8_t[kRingReads * mb::packet::kMaxFrame]);
  return true;
}

// The handle around an open descriptor, with io_uring when asked and the
// kernel allows it; null with errno when memory runs out.
mr_tun_io* wrap_device(int fd, bool ring) {
  std::unique_ptr<mr_tun_io> io;
  try {
    io.reset(new mr_tun_io());
    io->fd = fd;
    if (ring) (void)use_ring(io.get());
  } catch (const std::bad_alloc&) {
    if (!io) ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  return io.release();
}

}  // namespace

mr_tun_io* mb::packet::adopt_tun_io(int fd, bool ring) { return wrap_device(fd, ring); }

extern "C" {

int mr_tun_open(char* name, size_t capacity) {
  return open_device(name, capacity, IFF_TUN, 0);  // with the packet-information header
}

mr_tun_io* mr_tun_io_open(char* name, size_t capacity) {
  int fd = open_device(name, capacity, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, kOffloads);
  if (fd < 0) return nullptr;
  return wrap_device(fd, true);
}

int mr_tun_io_fd(const mr_tun_io* io) { return io ? io->fd : -1; }

int mr_tun_io_receive(mr_tun_io* io, mr_tun_sink sink, void* ctx, size_t budget) {
  if (!io || !sink) {
    errno = EINVAL;
    return -1;
  }
  if (io->ring_ready) return ring_receive(io, sink, ctx, budget);
  int frames = 0;
  while (static_cast<size_t>(frames) < budget) {
    // What the last frame's packets produced goes out before the next read;
    // a failed write is kept for the owner's next flush.
    if (io->queue.size() > 0 && io->failure == 0) (void)flush_queue(io);
    ssize_t n = ::read(io->fd, io->frame.get(), mb::packet::kMaxFrame);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -1;
    }
    if (n == 0) return MR_TUN_CLOSED;
    ++frames;
    // A malformed frame is dropped, as a link drops a damaged one.
    (void)mb::packet::split_frame(io->frame.get(), static_cast<size_t>(n), io->scratch.get(), sink, ctx);
  }
  return frames;
}

int mr_tun_io_send(mr_tun_io* io, const uint8_t* packet, size_t length) {
  if (!io) {
    errno = EINVAL;
    return -1;
  }
  // A full batch leaves first, unless the device is known to block; its
  // failure is reported by the owner's next flush.
  if (!io->blocked && io->failure == 0 &&
      (io->queue.used() + mb::packet::kVnetHeader + length > kBatchBytes || io->queue.packets() >= kBatchPackets)) {
    (void)flush_queue(io);
  }
  return io->queue.add(packet, length) ? 0 : -1;
}

int mr_tun_io_flush(mr_tun_io* io) {
  if (!io) {
    errno = EINVAL;
    return -1;
  }
  return flush_queue(io);
}

void mr_tun_io_close(mr_tun_io* io) { delete io; }

ssize_t mr_tun_read(int fd, uint8_t* buffer, size_t capacity) {
  if (!buffer || capacity < kMinReadCapacity) {
    errno = EINVAL;
    return -1;
  }
  tun_pi info{};
  iovec parts[2] = {{&info, kInfoHeader}, {buffer, capacity}};
  ssize_t n = ::readv(fd, parts, 2);
  if (n < 0) return -1;
  // The kernel cuts a packet longer than the buffer and marks it.
  if (n < static_cast<ssize_t>(kInfoHeader) + 1 || (info.flags & TUN_PKT_STRIP)) {
    errno = EMSGSIZE;
    return -1;
  }
  uint16_t proto = ntohs(info.proto);
  int version = buffer[0] >> 4;
  if (!((proto == kProtoIpv4 && version == 4) || (proto == kProtoIpv6 && version == 6))) {
    errno = EPROTO;
    return -1;
  }
  return n - static_cast<ssize_t>(kInfoHeader);
}

ssize_t mr_tun_write(int fd, const uint8_t* packet, size_t length) {
  if (!packet || length < 1 || length > mb::packet::kMaxPacket) {
    errno = EINVAL;
    return -1;
  }
  tun_pi info{};
  switch (packet[0] >> 4) {
    case 4: info.proto = htons(kProtoIpv4); break;
    case 6: info.proto = htons(kProtoIpv6); break;
    default: errno = EAFNOSUPPORT; return -1;
  }
  iovec parts[2] = {{&info, kInfoHeader}, {const_cast<uint8_t*>(packet), length}};
  ssize_t n = ::writev(fd, parts, 2);
  if (n < 0) return -1;
  if (n != static_cast<ssize_t>(length + kInfoHeader)) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(length);
}

}  // extern "C"
