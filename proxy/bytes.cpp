/*
 * Gathers stream records, recycles buffers, encodes addresses and integers, and draws random bytes
 * for the proxy code. RecordReader works in rounds: begin() accepts a read, take(), peek() and
 * takeUpTo() consume or inspect it, and end() copies the remainder into held_, which the next
 * round serves first. BufferPool hands out vectors by best fit and accounts for them by capacity.
 * Failures in address parsing and in the random source are thrown as ProxyError.
 */
#include "proxy/bytes.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "proxy/error.h"

namespace mb::proxy {

void RecordReader::begin(ByteView input) {
  // Runs given during the last read may be dropped now.
  if (held() == 0) {
    // clear() keeps the capacity, so the next gathered record can reuse it.
    held_.clear();
  } else if (heldStart_ > 0) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldStart_));
  }
  heldStart_ = 0;
  // Completing a kept record appends this read's bytes to held_; room for
  // all of them keeps every run in held_ where it is until the next read.
  if (!held_.empty()) held_.reserve(held_.size() + input.size());
  input_ = input;
  inputStart_ = 0;
}

const std::uint8_t* RecordReader::peek(std::size_t n) {
  if (available() < n) return nullptr;
  if (held() == 0) return input_.data() + inputStart_;
  // With 3 bytes held and n = 5, the first 2 input bytes move over and inputStart_ advances by 2.
  // available() stays the same, and a repeated peek copies nothing.
  if (held() < n) {
    const std::size_t need = n - held();
    held_.insert(held_.end(), input_.begin() + static_cast<std::ptrdiff_t>(inputStart_),
                 input_.begin() + static_cast<std::ptrdiff_t>(inputStart_ + need));
    inputStart_ += need;
  }
  return held_.data() + heldStart_;
}

const std::uint8_t* RecordReader::take(std::size_t n) {
  const std::uint8_t* run = peek(n);
  if (run == nullptr) return nullptr;
  // After peek() there are either no held bytes or at least n of them, so the run lies in one
  // buffer and only that buffer's index advances.
  if (held() > 0) {
    heldStart_ += n;
  } else {
    inputStart_ += n;
  }
  return run;
}

ByteView RecordReader::takeUpTo(std::size_t n) {
  // Held bytes are returned alone even when n is larger, so callers loop: with 3 held and 10
  // wanted, this call gives 3 and the next continues in the input.
  if (held() > 0) {
    const std::size_t count = std::min(n, held());
    const ByteView run(held_.data() + heldStart_, count);
    heldStart_ += count;
    return run;
  }
  const std::size_t count = std::min(n, input_.size() - inputStart_);
  const ByteView run = input_.subspan(inputStart_, count);
  inputStart_ += count;
  return run;
}

void RecordReader::end() {
  const ByteView rest = input_.subspan(inputStart_);
  if (held() > 0) {
    // begin() made room for the rest, so the runs already given stay where
    // they are.
    held_.insert(held_.end(), rest.begin(), rest.end());
  } else if (!rest.empty()) {
    // held_ may hold the run of a record completed in this read: the rest
    // goes to the other buffer.
    spare_.assign(rest.begin(), rest.end());
    // Swapping exchanges storage without moving bytes, so a run already given from held_ lives on
    // in spare_, which is not written again before another end().
    std::swap(held_, spare_);
    heldStart_ = 0;
  }
  input_ = {};
  inputStart_ = 0;
}

Bytes BufferPool::takeFitting(std::size_t capacity) {
  // The smallest kept buffer that fits, so that small datagrams do not use
  // up the buffers of bulk writes.
  auto best = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->capacity() >= capacity && (best == free_.end() || it->capacity() < best->capacity())) best = it;
  }
  if (best == free_.end()) return {};
  Bytes buffer = std::move(*best);
  free_.erase(best);
  // Moving the vector carried its storage along, so its capacity is the amount give() added.
  keptBytes_ -= buffer.capacity();
  return buffer;
}

Bytes BufferPool::take(std::size_t size) {
  Bytes buffer = takeFitting(size);
  buffer.resize(size);
  return buffer;
}

Bytes BufferPool::takeEmpty(std::size_t capacity) {
  Bytes buffer = takeFitting(capacity);
  buffer.clear();
  buffer.reserve(capacity);
  return buffer;
}

void BufferPool::give(Bytes buffer) {
  const std::size_t capacity = buffer.capacity();
  // A refused buffer is freed on return. Capacity is what counts, since a short or empty vector
  // can still own a large block.
  if (capacity == 0 || free_.size() >= kMaxBuffers || keptBytes_ + capacity > kMaxBytes) return;
  keptBytes_ += capacity;
  free_.push_back(std::move(buffer));
}

namespace socks {
namespace {
// The SOCKS form counts a domain in one length byte.
constexpr std::size_t kMaxDomainBytes = 255;
}  // namespace

std::pair<std::uint8_t, Bytes> hostBytes(std::string_view host) {
  const std::string text(host);
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return {1, Bytes(v4, v4 + 4)};
  std::uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) return {4, Bytes(v6, v6 + 16)};
  const bool visible = std::all_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
  if (host.empty() || host.size() > kMaxDomainBytes || !visible) {
    throw ProxyError::configuration("Destination must be an IP address or an ASCII DNS name");
  }
  Bytes out;
  out.reserve(host.size() + 1);
  out.push_back(static_cast<std::uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  return {3, out};
}

Bytes address(std::string_view host, std::uint16_t port) {
  auto [kind, raw] = hostBytes(host);
  Bytes out;
  out.reserve(raw.size() + 3);
  out.push_back(kind);
  out.insert(out.end(), raw.begin(), raw.end());
  appendBe16(out, port);
  return out;
}

// The length covers kind, address and port: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for IPv6, and
// 1 + 1 + name + 2 for a domain, so an 11-byte name gives 15.
std::size_t addressLength(ByteView packet) {
  if (packet.empty()) throw ProxyError::malformed("Missing UDP source address");
  std::size_t header = 0;
  switch (packet[0]) {
    case 1: header = 7; break;
    case 4: header = 19; break;
    case 3:
      if (packet.size() < 2 || packet[1] == 0) throw ProxyError::malformed("Invalid UDP domain address");
      header = 4 + static_cast<std::size_t>(packet[1]);
      break;
    default: throw ProxyError::malformed("Invalid UDP source address type");
  }
  if (packet.size() < header) throw ProxyError::malformed("Truncated UDP source address");
  return header;
}

}  // namespace socks

void appendBe16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void appendBe32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void appendBe64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

namespace {

// Holds no function until one is injected, and secureRandom() then falls through to
// systemRandom().
std::function<bool(std::uint8_t*, std::size_t)>& source() {
  static std::function<bool(std::uint8_t*, std::size_t)> instance;
  return instance;
}

bool systemRandom(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // getrandom() can return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the first unfilled byte.
    const ssize_t n = getrandom(out + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Bytes secureRandom(std::size_t count) {
  Bytes out(count);
  const auto& injected = source();
  const bool ok = injected ? injected(out.data(), count) : systemRandom(out.data(), count);
  if (!ok) throw ProxyError::randomness();
  return out;
}

void setRandomSourceForTesting(std::function<bool(std::uint8_t*, std::size_t)> replacement) {
  source() = std::move(replacement);
}

}  // namespace mb::proxy
