// The cryptography of releases: streaming SHA-256, Ed25519 signatures and
// the strict Base64 and hexadecimal texts they travel in (OpenSSL 3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace mb::updater {

// Files are hashed in reads of this size, so memory use does not grow with
// the size of a package or a model file.
inline constexpr std::size_t kHashChunkBytes = 1048576;

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// SHA-256 over bytes fed in any number of pieces.
class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  Digest finish();

 private:
  EVP_MD_CTX* context_;  // owned
};

// Two lower-case hexadecimal digits per byte, in order.
std::string hexLower(std::string_view bytes);
std::string hexLower(const Sha256::Digest& digest);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// What hashing a whole file gave.
struct FileDigest {
  std::string sha256;      // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;  // bytes read
};

// Reads the descriptor from its current position to its end in
// kHashChunkBytes reads. A read error throws std::system_error.
FileDigest hashDescriptor(int fd);

// Standard Base64 with padding and nothing else: no white space, no line
// breaks, no other alphabet, no bits left over in the last group. Anything
// else is nullopt.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message`
// by the raw 32-byte `publicKey`. Wrong lengths and non-canonical
// signatures answer false.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// The 64-byte Ed25519 signature of `message` by the raw 32-byte private key.
// Throws AppError when OpenSSL refuses the key.
std::string ed25519Sign(std::string_view privateKey, std::string_view message);

// The raw 32-byte public key of a raw 32-byte private key. Throws AppError.
std::string ed25519PublicKey(std::string_view privateKey);

// The raw 32-byte private key of an Ed25519 key in PKCS#8 PEM form as
// `openssl genpkey -algorithm ed25519` writes it: lines starting "-----"
// are dropped (lines end at CR or LF), the rest joined must be strict Base64
// of exactly 48 bytes beginning with the PKCS#8 Ed25519 header. Anything
// else (other algorithms, the longer PKCS#8 v2 form that carries the public
// key) is nullopt. Intermediate copies of the key are wiped.
std::optional<std::string> ed25519PrivateKeyFromPem(std::string_view pem);

// Overwrites a buffer that held key material.
void wipe(std::string& secret);

}  // namespace mb::updater
