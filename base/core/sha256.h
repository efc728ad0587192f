// SHA-256 on OpenSSL 3: the streaming hash, its lower-case hexadecimal
// text, and the one check that a file on disk is exactly the one a trusted
// record names (its size first, then its digest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace mb {

// Files are hashed in reads of this size, so memory use does not grow with
// the size of a package or a model file.
inline constexpr std::size_t kHashChunkBytes = 1048576;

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

// The sentences of a failed file check; each caller words its own.
struct FileCheckSentences {
  std::string sizeMismatch;    // not a regular file, or another size
  std::string digestMismatch;  // the right size, another digest
};

// Checks that `path` (never followed when it is a link) is a regular file
// of exactly `size` bytes whose SHA-256 is `sha256` (64 lower-case
// hexadecimal digits; any other spelling never matches). The size is
// compared before a byte is hashed. Blocking: run it through offload().
// Throws AppError with the caller's sentence on a mismatch, and
// std::system_error when the file cannot be found or read.
void checkFileDigest(const std::filesystem::path& path, std::uint64_t size, const std::string& sha256,
                     const FileCheckSentences& sentences);

}  // namespace mb
