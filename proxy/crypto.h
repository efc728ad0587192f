// OpenSSL 3 primitives of the proxy protocols: AEAD with a key set once per
// direction, digests, HMAC-MD5, HKDF-SHA1, AES blocks, AES-CFB and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/bytes.h"

struct evp_cipher_ctx_st;

namespace mb::proxy {

enum class AeadAlgorithm { aes128gcm, aes256gcm, chacha20poly1305 };

// The tag and nonce sizes that AES-GCM and ChaCha20-Poly1305 share in
// every protocol here (RFC 5116, RFC 8439).
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kAeadNonceBytes = 12;

// One direction of an AEAD cipher whose key is set once; each call sets
// only the 12-byte nonce.
class AeadContext {
 public:
  AeadContext(AeadAlgorithm algorithm, const Bytes& key, bool encrypt);
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  // Writes the ciphertext and then the 16-byte tag, size + 16 bytes, at
  // `out`; `out` may equal `data` (sealed in place) or must not overlap it.
  void seal(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
            ByteView aad = {});
  // The same, appended to `out`.
  void seal(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, Bytes& out, ByteView aad = {});
  // Writes the plaintext of ciphertext-and-tag, size - 16 bytes, at `out`
  // (which may equal `data`) and returns its length; any failure throws
  // ProxyError::authentication.
  std::size_t open(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                   ByteView aad = {});
  // The same, into a new byte string.
  Bytes open(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, ByteView aad = {});

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

namespace digest {
Bytes md5(const std::uint8_t* data, std::size_t size);
Bytes sha1(const std::uint8_t* data, std::size_t size);
Bytes sha224(const std::uint8_t* data, std::size_t size);
Bytes sha256(const std::uint8_t* data, std::size_t size);
inline Bytes md5(const Bytes& b) { return md5(b.data(), b.size()); }
inline Bytes sha1(const Bytes& b) { return sha1(b.data(), b.size()); }
inline Bytes sha224(const Bytes& b) { return sha224(b.data(), b.size()); }
inline Bytes sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
}  // namespace digest

Bytes hmacMd5(const Bytes& key, const Bytes& message);
Bytes hmacSha256(const Bytes& key, const Bytes& message);

// RFC 5869 HKDF with SHA-1.
Bytes hkdfSha1(const Bytes& key, const Bytes& salt, std::string_view info, std::size_t length);

// AES-128 encryption of one 16-byte block.
Bytes aes128Block(const Bytes& block, const Bytes& key);

// Standard Base64 with padding.
std::string base64(const Bytes& data);

// AES-128 in CFB mode with a 128-bit segment, continuing across calls.
class AesCfb128Stream {
 public:
  AesCfb128Stream(const Bytes& key, const Bytes& iv, bool decrypt);
  ~AesCfb128Stream();
  AesCfb128Stream(const AesCfb128Stream&) = delete;
  AesCfb128Stream& operator=(const AesCfb128Stream&) = delete;
  Bytes update(const std::uint8_t* data, std::size_t size);
  Bytes update(const Bytes& data) { return update(data.data(), data.size()); }

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace mb::proxy
