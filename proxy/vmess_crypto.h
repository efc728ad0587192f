// The primitives VMess defines for itself: the nested-HMAC key derivation
// of its AEAD header, checksums, the UUID form and the command-key salt.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "proxy/bytes.h"

namespace mb::proxy::vmess {

// The published salt appended to the user id before MD5 (command key).
inline constexpr std::string_view kCommandSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

// The VMess AEAD KDF: HMAC-SHA-256 keyed with "VMess AEAD KDF", wrapped in one
// HMAC layer (64-byte block) per path element; 32 bytes.
Bytes kdf(const Bytes& key, const std::vector<Bytes>& path);
// The first n bytes of kdf(key, [label] + extra).
Bytes derive(const Bytes& key, std::string_view label, std::size_t n, const std::vector<Bytes>& extra = {});
// The 16 bytes of a UUID text; throws "Invalid VMess UUID".
Bytes uuidBytes(std::string_view text);
std::uint32_t fnv1a(const std::uint8_t* data, std::size_t size);
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace mb::proxy::vmess
