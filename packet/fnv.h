// 32-bit FNV-1a, used for the seeded tuple hash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mb::packet {

inline constexpr uint32_t kFnvBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnvPrime = 16777619u;

constexpr uint32_t fnv1a(uint32_t h, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * kFnvPrime;
  return h;
}

}  // namespace mb::packet
