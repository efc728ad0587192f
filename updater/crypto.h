// The cryptography of releases: Ed25519 signatures and the strict Base64
// text they travel in (OpenSSL 3). SHA-256 and the file check are the
// ground floor's (base/core/sha256.h), included here for every user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/sha256.h"

namespace mb::updater {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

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
