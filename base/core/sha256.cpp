/*
 * Wraps OpenSSL's digest context in an object that is fed pieces and then finished once, and
 * builds the string, descriptor and file helpers on top of it. The file check runs from cheap to
 * costly: type and size from the file's metadata, then a full read, then the comparison of
 * digests. OpenSSL failures and mismatches surface as AppError, failed system calls as
 * std::system_error with their errno.
 */
#include "base/core/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/unique_fd.h"

namespace mb {
namespace {

[[noreturn]] void cryptoFailure() { throw AppError("The cryptography library refused the operation."); }

// Fetched once; the implementation lives as long as the process.
const EVP_MD* sha256Method() {
  // A failed fetch is remembered too: the static stays null and later calls throw again without
  // retrying.
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (method == nullptr) cryptoFailure();
  return method;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256Method(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is released here; freeing
    // null does nothing.
    EVP_MD_CTX_free(context_);
    cryptoFailure();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) cryptoFailure();
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) cryptoFailure();
  return digest;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Unsigned matters: a negative char would shift to a negative index. Byte 0xAF gives 10 and 15,
  // so "af".
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string hexLower(const Sha256::Digest& digest) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hexLower(hash.finish());
}

FileDigest hashDescriptor(int fd) {
  Sha256 hash;
  std::vector<char> buffer(kHashChunkBytes);
  FileDigest result;
  for (;;) {
    // A read may return fewer bytes than asked for, so only the `n` bytes received are hashed and
    // counted, and only 0 means the end.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so repeating it loses nothing.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    result.size += static_cast<std::uint64_t>(n);
  }
  result.sha256 = hexLower(hash.finish());
  return result;
}

void checkFileDigest(const std::filesystem::path& path, std::uint64_t size, const std::string& sha256,
                     const FileCheckSentences& sentences) {
  // The size first: a file of another size is refused without reading it.
  struct stat st {};
  // The link itself is examined, not its target, so a link fails the regular-file test below and
  // gets the size sentence.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) throw AppError(sentences.sizeMismatch);
  // If a link has replaced the file since the first look, the open fails and the caller gets
  // std::system_error instead of a mismatch sentence.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  const FileDigest digest = hashDescriptor(fd.get());
  // A file that grew or shrank between the two looks is not the one named.
  if (digest.size != size) throw AppError(sentences.sizeMismatch);
  if (digest.sha256 != sha256) throw AppError(sentences.digestMismatch);
}

}  // namespace mb
