// Byte helpers shared by the proxy sessions and transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::proxy {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A receive buffer consumed from the front; compacts lazily, once the
// consumed part reaches half of the storage.
class ByteQueue {
 public:
  void append(const std::uint8_t* data, std::size_t size);
  void append(const Bytes& data) { append(data.data(), data.size()); }
  // A copy of the first min(n, size()) unread bytes.
  Bytes prefix(std::size_t n) const;
  // The same bytes as prefix(n), consumed.
  Bytes take(std::size_t n);
  // Drops up to n unread bytes.
  void skip(std::size_t n);
  std::size_t size() const { return storage_.size() - start_; }
  bool empty() const { return size() == 0; }
  // The unread bytes, valid until the next change.
  const std::uint8_t* data() const { return storage_.data() + start_; }
  std::uint8_t operator[](std::size_t i) const { return storage_[start_ + i]; }

 private:
  Bytes storage_;
  std::size_t start_ = 0;  // index of the first unread byte
};

// Destination addresses in the SOCKS form (RFC 1928).
namespace socks {
// Kind 1 (IPv4, 4 bytes), 4 (IPv6, 16 bytes) or 3 (length byte and name).
std::pair<std::uint8_t, Bytes> hostBytes(std::string_view host);
// Kind, address and big-endian port: 1.2.3.4:443 gives 01 01 02 03 04 01 BB.
Bytes address(std::string_view host, std::uint16_t port);
// The payload behind the SOCKS address at the front of a UDP packet.
Bytes stripAddress(const Bytes& packet);
}  // namespace socks

// Big-endian integers appended to a byte string.
void appendBe16(Bytes& out, std::uint16_t value);
void appendBe32(Bytes& out, std::uint32_t value);
void appendBe64(Bytes& out, std::uint64_t value);

// `count` bytes of the kernel's secure random source; throws
// ProxyError::randomness when it fails.
Bytes secureRandom(std::size_t count);
// Replaces the random source (tests inject failures and fixed bytes);
// an empty function restores getrandom(2).
void setRandomSourceForTesting(std::function<bool(std::uint8_t*, std::size_t)> source);

}  // namespace mb::proxy
