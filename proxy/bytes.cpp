#include "proxy/bytes.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "proxy/error.h"

namespace mb::proxy {

void ByteQueue::append(const std::uint8_t* data, std::size_t size) {
  if (start_ > 0 && start_ >= storage_.size() / 2) {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  storage_.insert(storage_.end(), data, data + size);
}

Bytes ByteQueue::prefix(std::size_t n) const {
  const std::size_t count = std::min(n, size());
  return Bytes(data(), data() + count);
}

Bytes ByteQueue::take(std::size_t n) {
  Bytes out = prefix(n);
  skip(out.size());
  return out;
}

void ByteQueue::skip(std::size_t n) {
  start_ += std::min(n, size());
  if (start_ == storage_.size()) {
    storage_.clear();
    start_ = 0;
  }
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

Bytes stripAddress(const Bytes& packet) {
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
  return Bytes(packet.begin() + static_cast<std::ptrdiff_t>(header), packet.end());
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

std::function<bool(std::uint8_t*, std::size_t)>& source() {
  static std::function<bool(std::uint8_t*, std::size_t)> instance;
  return instance;
}

bool systemRandom(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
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
