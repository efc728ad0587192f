/*
 * Wraps OpenSSL's Ed25519 calls and a strict Base64 codec in functions that take and return plain
 * strings. Malformed input to the decoder, the verifier and the PEM reader is answered with
 * nullopt or false, while signing and deriving a public key throw through cryptoFailure(). The PEM
 * reader passes its joined text through decodeBase64(), so the codec's strictness also decides
 * which key files are accepted. OpenSSL objects are held by unique_ptr and so are freed on every
 * way out.
 */
#include "updater/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/core/app_error.h"

namespace mb::updater {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

[[noreturn]] void cryptoFailure() { throw AppError("The cryptography library refused the operation."); }

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  // Three bytes per four characters is the most the loop can produce, so the string does not
  // reallocate and leave part of a decoded key behind.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; an "=" elsewhere goes on to
      // base64Value(), which answers -1, and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make one 24-bit group. "TQ==" has the values 19 and 16, which give
    // 0x4d0000 and the single byte 0x4d; "TR==" gives 0x4d1000, whose low 16 bits are not zero, so
    // it is refused.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // The bits that padding leaves over must be zero, so each byte string
    // has exactly one encoding.
    if ((padding == 1 && (bits & 0xff) != 0) || (padding == 2 && (bits & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Without the cast to unsigned char, a byte of 0x80 or more would be sign-extended where char
    // is signed and spoil the group. The single byte 0x4d gives 0x4d0000, so the output is "TQ==".
    unsigned bits = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) bits |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) bits |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kBase64Alphabet[(bits >> 18) & 63]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(n > 1 ? kBase64Alphabet[(bits >> 6) & 63] : '=');
    out.push_back(n > 2 ? kBase64Alphabet[bits & 63] : '=');
  }
  return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()));
  if (!key) return false;
  MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL answers 0 for a mismatch and may answer a negative number for other errors, so only 1
  // counts as valid.
  return EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) ==
         1;
}

std::string ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519KeyBytes) cryptoFailure();
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKey), privateKey.size()));
  MdContext context(EVP_MD_CTX_new());
  // The null checks come first, so the init call gets a real key and context. The digest is null
  // because Ed25519 does its own hashing.
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    cryptoFailure();
  }
  std::string signature(kEd25519SignatureBytes, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytesOf(message),
                     message.size()) != 1 ||
      length != kEd25519SignatureBytes) {
    cryptoFailure();
  }
  return signature;
}

std::string ed25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kEd25519KeyBytes) cryptoFailure();
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKey), privateKey.size()));
  if (!key) cryptoFailure();
  std::string publicKey(kEd25519KeyBytes, '\0');
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length) != 1 ||
      length != kEd25519KeyBytes) {
    cryptoFailure();
  }
  return publicKey;
}

std::optional<std::string> ed25519PrivateKeyFromPem(std::string_view pem) {
  // The DER header of a 48-byte PKCS#8 v1 Ed25519 private key.
  static constexpr std::string_view kHeader("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  static constexpr std::size_t kDerBytes = 48;
  std::string body;
  for (std::size_t start = 0; start <= pem.size();) {
    std::size_t end = pem.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = pem.size();
    const std::string_view line = pem.substr(start, end - start);
    if (!line.starts_with("-----")) body.append(line);
    // Steps over one line-end character. The empty line between CR and LF adds nothing to the
    // body, and a last line without a line end moves start past pem.size(), which ends the loop.
    start = end + 1;
  }
  std::optional<std::string> der = decodeBase64(body);
  wipe(body);
  std::optional<std::string> key;
  // The size check makes the result exact: 48 bytes less the 16 of the header leave the 32 key
  // bytes.
  if (der && der->size() == kDerBytes && std::string_view(*der).starts_with(kHeader)) {
    key = der->substr(kHeader.size());
  }
  if (der) wipe(*der);
  return key;
}

void wipe(std::string& secret) {
  // A plain overwrite just before clear() could be optimised away; OPENSSL_cleanse is not. It
  // covers size() bytes, so wipe a string before shortening it.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace mb::updater
