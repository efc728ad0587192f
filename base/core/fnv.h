// FNV-1a, 64 bits: a stable, non-cryptographic name for a text, used where
// an identifier must be the same in every run (notification ids).
#pragma once

#include <cstdint>
#include <string_view>

namespace mb {

constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // the offset basis
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;  // the 64-bit FNV prime
  }
  return hash;
}

}  // namespace mb
