/*
 * Wraps OpenSSL's EVP calls as functions that return byte strings and as two stateful cipher
 * classes. The ciphers, plain digests and HKDF are fetched on first use into function-local
 * statics and kept for the life of the process. An AeadContext gets its key in the constructor;
 * each seal or open then sets a nonce, feeds the additional data before the payload, and finishes
 * with the tag. AesCfb128Stream instead carries its position from one call to the next. Wrong key,
 * IV or block sizes and failed opens throw ProxyError::authentication, other OpenSSL failures
 * std::runtime_error or std::bad_alloc.
 */
#include "proxy/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <stdexcept>

#include "proxy/error.h"

namespace mb::proxy {
namespace {

// Algorithms are fetched once per process; the provider keeps them alive.
const EVP_CIPHER* fetchedCipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throw std::runtime_error(std::string("OpenSSL lacks ") + name);
  return cipher;
}

// The first call fetches all three ciphers, whichever is asked for; a fetch that throws leaves its
// static uninitialised, so the next call tries it again.
const EVP_CIPHER* aeadCipher(AeadAlgorithm algorithm) {
  static const EVP_CIPHER* aes128 = fetchedCipher("AES-128-GCM");
  static const EVP_CIPHER* aes256 = fetchedCipher("AES-256-GCM");
  static const EVP_CIPHER* chacha = fetchedCipher("ChaCha20-Poly1305");
  switch (algorithm) {
    case AeadAlgorithm::aes128gcm: return aes128;
    case AeadAlgorithm::aes256gcm: return aes256;
    case AeadAlgorithm::chacha20poly1305: return chacha;
  }
  // Reached only with a value outside the enumerators.
  return aes128;
}

const EVP_MD* fetchedDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("OpenSSL lacks ") + name);
  return md;
}

// The first call fetches all four digests, so each must be available even when only one is used. A
// name that is not matched below selects SHA-256; a new digest therefore needs its own static and
// its own branch.
Bytes digestOf(const char* name, const std::uint8_t* data, std::size_t size) {
  static const EVP_MD* md5 = fetchedDigest("MD5");
  static const EVP_MD* sha1 = fetchedDigest("SHA1");
  static const EVP_MD* sha224 = fetchedDigest("SHA224");
  static const EVP_MD* sha256 = fetchedDigest("SHA256");
  const std::string_view n(name);
  const EVP_MD* md = n == "MD5" ? md5 : n == "SHA1" ? sha1 : n == "SHA224" ? sha224 : sha256;
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1) {
    throw std::runtime_error("OpenSSL digest failed");
  }
  out.resize(length);
  return out;
}

void check(int result) {
  if (result != 1) throw std::runtime_error("OpenSSL cipher operation failed");
}

}  // namespace

void AeadContext::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The key is expanded here without a nonce, so that seal and open can pass null for cipher and key
// and keep the schedule. A key of the wrong length is refused first, since OpenSSL is given only a
// pointer and would read its own key length from it: 32 bytes for AES-256-GCM, for example.
AeadContext::AeadContext(AeadAlgorithm algorithm, const Bytes& key, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  const EVP_CIPHER* cipher = aeadCipher(algorithm);
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) {
    throw ProxyError::authentication();
  }
  check(EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0));
}

AeadContext::~AeadContext() = default;

void AeadContext::seal(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                       ByteView aad) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // Setting the nonce also restarts the cipher for a new message. The caller must never repeat a
  // nonce under one key, as both AEAD families lose their protection then.
  check(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1));
  int length = 0;
  // A null output marks the bytes as additional data: they are covered by the tag but not
  // encrypted, and must come before the payload.
  if (!aad.empty()) check(EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())));
  if (size > 0) check(EVP_CipherUpdate(ctx, out, &length, data, static_cast<int>(size)));
  int tail = 0;
  check(EVP_CipherFinal_ex(ctx, out + size, &tail));
  // The tag exists only after the final step. For 100 bytes of data it fills out[100] to out[115].
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes), out + size));
}

// The resize may move the buffer, so neither data nor aad may point into out. When sealing throws,
// out keeps its enlarged size.
void AeadContext::seal(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, Bytes& out,
                       ByteView aad) {
  const std::size_t base = out.size();
  out.resize(base + size + kAeadTagBytes);
  seal(nonce, data, size, out.data() + base, aad);
}

std::size_t AeadContext::open(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size,
                              std::uint8_t* out, ByteView aad) {
  // Shorter input cannot hold a tag, and the subtraction below would wrap. Exactly 16 bytes is
  // valid and stands for an empty plaintext.
  if (size < kAeadTagBytes) throw ProxyError::authentication();
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const std::size_t body = size - kAeadTagBytes;
  // OpenSSL takes the expected tag through a writable pointer.
  std::uint8_t tag[kAeadTagBytes];
  std::memcpy(tag, data + body, kAeadTagBytes);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) throw ProxyError::authentication();
  int length = 0;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    throw ProxyError::authentication();
  }
  if (body > 0 && EVP_CipherUpdate(ctx, out, &length, data, static_cast<int>(body)) != 1) {
    throw ProxyError::authentication();
  }
  // The expected tag has to be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), tag) != 1) {
    throw ProxyError::authentication();
  }
  int tail = 0;
  std::uint8_t scratch[kAeadTagBytes];  // AEAD final steps write nothing
  // The plaintext is already in out when the tag is compared, so a caller may use out only after a
  // normal return.
  if (EVP_CipherFinal_ex(ctx, scratch, &tail) != 1) throw ProxyError::authentication();
  return body;
}

Bytes AeadContext::open(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t size, ByteView aad) {
  // Checked here as well as in the call below, because the size of the new buffer is computed
  // first: 10 - 16 would wrap to a huge length.
  if (size < kAeadTagBytes) throw ProxyError::authentication();
  Bytes out(size - kAeadTagBytes);
  open(nonce, data, size, out.data(), aad);
  return out;
}

namespace digest {
Bytes md5(const std::uint8_t* data, std::size_t size) { return digestOf("MD5", data, size); }
Bytes sha1(const std::uint8_t* data, std::size_t size) { return digestOf("SHA1", data, size); }
Bytes sha224(const std::uint8_t* data, std::size_t size) { return digestOf("SHA224", data, size); }
Bytes sha256(const std::uint8_t* data, std::size_t size) { return digestOf("SHA256", data, size); }
}  // namespace digest

namespace {
// The buffer starts at the largest digest size OpenSSL has and is cut to the real length, 16 bytes
// for MD5 and 32 for SHA-256.
Bytes hmac(const char* digestName, const Bytes& key, const Bytes& message) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, key.data(), key.size(), message.data(),
                message.size(), out.data(), out.size(), &length) == nullptr) {
    throw std::runtime_error("OpenSSL HMAC failed");
  }
  out.resize(length);
  return out;
}
}  // namespace

Bytes hmacMd5(const Bytes& key, const Bytes& message) { return hmac("MD5", key, message); }
Bytes hmacSha256(const Bytes& key, const Bytes& message) { return hmac("SHA256", key, message); }

// HKDF yields at most 255 digest lengths, which is 255 x 20 = 5100 bytes with SHA-1; a longer
// request makes the derivation fail and this throw.
Bytes hkdfSha1(const Bytes& key, const Bytes& salt, std::string_view info, std::size_t length) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw std::runtime_error("OpenSSL lacks HKDF");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  if (!ctx) throw std::bad_alloc();
  char digestName[] = "SHA1";
  // The parameters point at the caller's bytes and at digestName without copying them, so all of
  // these must live until the derivation returns. The casts only satisfy the signatures, as the
  // derivation reads its inputs. A size of 0 for the digest name means that it ends at its NUL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw std::runtime_error("HKDF failed");
  return out;
}

Bytes aes128Block(const Bytes& block, const Bytes& key) {
  if (block.size() != 16 || key.size() != 16) throw ProxyError::authentication();
  static const EVP_CIPHER* ecb = fetchedCipher("AES-128-ECB");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  check(EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, key.data(), nullptr));
  // Without padding, one block in gives exactly one block out and nothing is left to flush, so no
  // final call follows.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(16);
  int length = 0;
  check(EVP_EncryptUpdate(ctx.get(), out.data(), &length, block.data(), 16));
  return out;
}

std::string base64(const Bytes& data) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL that needs
  // room too. For 5 bytes that is 4 * 2 + 1 = 9, cut to the 8 characters reported.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                     static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The sizes are checked before the context is allocated, so that this throw has nothing to
// release.
AesCfb128Stream::AesCfb128Stream(const Bytes& key, const Bytes& iv, bool decrypt) : ctx_(nullptr) {
  if (key.size() != 16 || iv.size() != 16) throw ProxyError::authentication();
  static const EVP_CIPHER* cfb = fetchedCipher("AES-128-CFB");
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_CipherInit_ex(ctx_, cfb, nullptr, key.data(), iv.data(), decrypt ? 0 : 1) != 1) {
    // The destructor does not run when a constructor throws, so the raw context is freed here.
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("OpenSSL cipher operation failed");
  }
}

AesCfb128Stream::~AesCfb128Stream() { EVP_CIPHER_CTX_free(ctx_); }

// CFB works as a stream cipher: output is as long as input for any size, and a partly used segment
// stays in the context. Calls must therefore follow the order of the stream; splitting 20 bytes as
// 5 and 15 gives the same result as one call.
Bytes AesCfb128Stream::update(const std::uint8_t* data, std::size_t size) {
  Bytes out(size);
  int length = 0;
  if (size > 0) check(EVP_CipherUpdate(ctx_, out.data(), &length, data, static_cast<int>(size)));
  return out;
}

}  // namespace mb::proxy
