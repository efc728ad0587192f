#include "proxy/vmess_crypto.h"

#include <functional>

#include "base/core/ascii.h"
#include "proxy/crypto.h"
#include "proxy/error.h"
#include "proxy/internal.h"

namespace mb::proxy::vmess {
namespace {

// The KDF's nested HMAC layers use SHA-256's 64-byte block whatever hash
// sits inside them.
constexpr std::size_t kHmacBlock = 64;
constexpr std::string_view kKdfRoot = "VMess AEAD KDF";

using Hash = std::function<Bytes(const Bytes&)>;

// RFC 2104 over any inner hash, always with a 64-byte block.
Bytes hmac(const Bytes& key, const Bytes& message, const Hash& hash) {
  Bytes k = key.size() > kHmacBlock ? hash(key) : key;
  k.resize(kHmacBlock, 0);
  Bytes inner(kHmacBlock + message.size());
  for (std::size_t i = 0; i < kHmacBlock; ++i) inner[i] = k[i] ^ 0x36;
  std::copy(message.begin(), message.end(), inner.begin() + kHmacBlock);
  const Bytes innerHash = hash(inner);
  Bytes outer(kHmacBlock + innerHash.size());
  for (std::size_t i = 0; i < kHmacBlock; ++i) outer[i] = k[i] ^ 0x5C;
  std::copy(innerHash.begin(), innerHash.end(), outer.begin() + kHmacBlock);
  return hash(outer);
}

}  // namespace

Bytes kdf(const Bytes& key, const std::vector<Bytes>& path) {
  const Bytes root = toBytes(kKdfRoot);
  Hash hash = [root](const Bytes& m) { return hmacSha256(root, m); };
  for (const Bytes& element : path) {
    hash = [element, inner = std::move(hash)](const Bytes& m) { return hmac(element, m, inner); };
  }
  return hash(key);
}

Bytes derive(const Bytes& key, std::string_view label, std::size_t n, const std::vector<Bytes>& extra) {
  std::vector<Bytes> path;
  path.reserve(extra.size() + 1);
  path.push_back(toBytes(label));
  path.insert(path.end(), extra.begin(), extra.end());
  Bytes out = kdf(key, path);
  out.resize(n);
  return out;
}

Bytes uuidBytes(std::string_view text) {
  if (!isUuid(text)) throw ProxyError::configuration("Invalid VMess UUID");
  Bytes out;
  out.reserve(16);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(asciiHexValue(text[i]) << 4 | asciiHexValue(text[i + 1])));
    i += 2;
  }
  return out;
}

std::uint32_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 0x811C9DC5u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x01000193u;
  }
  return hash;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace mb::proxy::vmess
