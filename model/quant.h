// Tensor types, half precision and the reference dequantisation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mb::model {

enum TensorType : uint32_t {
  kF32 = 0,
  kF16 = 1,
  kQ5_0 = 6,
  kQ8_0 = 8,
  kQ4_K = 12,
  kQ6_K = 14,
};

struct TypeInfo {
  uint32_t block;  // elements per block
  uint32_t bytes;  // bytes per block
};

// The layout of an accepted type, or null for any other.
const TypeInfo* type_info(uint32_t type);

// The 65536-entry exact binary16 -> binary32 table (built once, thread-safe).
const float* half_table();
inline float half_to_float(uint16_t h) { return half_table()[h]; }

// binary32 -> binary16, round to nearest even; NaN -> 0x7E00 with its sign.
uint16_t float_to_half(float f);

// The 6-bit scale and minimum of Q4_K sub-block j (0..7).
inline void q4k_scale_min(int j, const uint8_t* scales, uint8_t* sc, uint8_t* m) {
  if (j < 4) {
    *sc = scales[j] & 63;
    *m = scales[j + 4] & 63;
  } else {
    *sc = static_cast<uint8_t>((scales[j + 4] & 0x0F) | ((scales[j - 4] >> 6) << 4));
    *m = static_cast<uint8_t>((scales[j + 4] >> 4) | ((scales[j] >> 6) << 4));
  }
}

// Dequantises n elements (a multiple of the type's block size) from blocks.
void dequantize(uint32_t type, const uint8_t* blocks, float* out, std::size_t n);

// Dequantises then rounds to halves, in chunks of (block x 2048) elements.
void dequantize_to_half(uint32_t type, const uint8_t* blocks, uint16_t* out, std::size_t n);

}  // namespace mb::model
