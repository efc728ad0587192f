// Byte helpers shared by the proxy sessions and transports: owned byte
// strings and views of them, the reader that takes records out of a stream
// without copying whole ones, the pool that lets buffers be reused, SOCKS
// addresses, big-endian integers and secure random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::proxy {

using Bytes = std::vector<std::uint8_t>;
// Bytes someone else owns, valid for as long as the call that hands them
// over says.
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes toBytes(ByteView view) { return Bytes(view.begin(), view.end()); }

// The bytes of a stream taken record by record. A record that arrives whole
// in one read is used where it lies; only a record that spans reads is
// gathered, in storage the reader keeps. Every pointer it gives stays valid
// until the next begin().
class RecordReader {
 public:
  // A new read; what the last read left over comes first.
  void begin(ByteView input);
  // The next n bytes as one run, consumed; nullptr when fewer are here (they
  // wait for the next read).
  const std::uint8_t* take(std::size_t n);
  // The same run without consuming it.
  const std::uint8_t* peek(std::size_t n);
  // Up to n of the next bytes, consumed (for stream ciphers).
  ByteView takeUpTo(std::size_t n);
  // Bytes here: left over and not yet consumed from this read.
  std::size_t available() const { return (held_.size() - heldStart_) + (input_.size() - inputStart_); }
  // Bytes kept from earlier reads and not yet consumed.
  std::size_t held() const { return held_.size() - heldStart_; }
  bool empty() const { return available() == 0; }
  // Keeps what this read left unconsumed for the next one.
  void end();

 private:
  Bytes held_;               // a record begun in an earlier read
  std::size_t heldStart_ = 0;  // first unconsumed byte of held_
  Bytes spare_;              // the other gathering buffer (see end())
  ByteView input_;           // this read
  std::size_t inputStart_ = 0;
};

// Buffers a queue's connections reuse: a write's buffer comes back here once
// the kernel has taken it, so steady traffic allocates nothing and touches
// no fresh pages whatever the allocator does with large blocks. Use on the
// queue only.
class BufferPool {
 public:
  // Buffers kept: the reads, sealed writes and frames in flight of a few busy
  // connections, each at most a few hundred KiB.
  static constexpr std::size_t kMaxBuffers = 32;
  // Bytes kept: the 4 MiB a connection may have in flight, in each
  // direction.
  static constexpr std::size_t kMaxBytes = 8388608;

  // A buffer of exactly `size` bytes with unspecified contents; it is
  // zero-filled only where it grew.
  Bytes take(std::size_t size);
  // An empty buffer with room for at least `capacity` bytes, to append to;
  // a new one touches none of its pages until they are written.
  Bytes takeEmpty(std::size_t capacity);
  // Keeps the buffer for a later take() while the pool has room.
  void give(Bytes buffer);
  std::size_t keptBytes() const { return keptBytes_; }

 private:
  // The smallest kept buffer with room for `capacity` bytes, taken out of
  // the pool; an empty one when none has.
  Bytes takeFitting(std::size_t capacity);

  std::vector<Bytes> free_;
  std::size_t keptBytes_ = 0;  // capacity of the buffers in free_
};

// Destination addresses in the SOCKS form (RFC 1928).
namespace socks {
// Kind 1 (IPv4, 4 bytes), 4 (IPv6, 16 bytes) or 3 (length byte and name).
std::pair<std::uint8_t, Bytes> hostBytes(std::string_view host);
// Kind, address and big-endian port: 1.2.3.4:443 gives 01 01 02 03 04 01 BB.
Bytes address(std::string_view host, std::uint16_t port);
// The length of the SOCKS address at the front of a UDP packet; throws
// when it is not one.
std::size_t addressLength(ByteView packet);
}  // namespace socks

// Big-endian integers appended to a byte string, or written at a pointer.
void appendBe16(Bytes& out, std::uint16_t value);
void appendBe32(Bytes& out, std::uint32_t value);
void appendBe64(Bytes& out, std::uint64_t value);
inline void putBe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// `count` bytes of the kernel's secure random source; throws
// ProxyError::randomness when it fails.
Bytes secureRandom(std::size_t count);
// Replaces the random source (tests inject failures and fixed bytes);
// an empty function restores getrandom(2).
void setRandomSourceForTesting(std::function<bool(std::uint8_t*, std::size_t)> source);

}  // namespace mb::proxy
