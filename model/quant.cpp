/*
 * Decodes the supported tensor formats into floats and converts between binary16 and binary32.
 * Callers pick a format by its type number; dequantize walks the data block by block and passes
 * each quantised block to its decoder, which reads its scales as halves through half_table.
 * dequantize_to_half runs the same decoders over a bounded scratch and rounds the result. The
 * order of the float multiplications in the decoders is part of the result, because each product
 * is rounded.
 */
#include "model/quant.h"

#include <array>
#include <cstring>
#include <vector>

namespace mb::model {
namespace {

// Elements per block and bytes per block of each tensor type, as GGML lays
// them out.
constexpr TypeInfo kF32Info{1, 4};
constexpr TypeInfo kF16Info{1, 2};
// 2 bytes of scale, 4 bytes holding the fifth bits and 16 bytes of low nibbles.
constexpr TypeInfo kQ5_0Info{32, 22};
constexpr TypeInfo kQ8_0Info{32, 34};
// Two halves (4 bytes), 12 bytes of packed 6-bit scales and minimums, then 128 bytes of nibbles.
constexpr TypeInfo kQ4_KInfo{256, 144};
// 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16 signed scales and one half.
constexpr TypeInfo kQ6_KInfo{256, 210};

// Conversion to halves works through a float scratch of this many blocks
// (2 MiB for Q4_K), so that a whole matrix is never widened to floats.
constexpr std::size_t kHalfChunkBlocks = 2048;

uint16_t load_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

float exact_half(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1F;
  const uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    // Zero or subnormal: mantissa x 2^-24, exact in binary32.
    float value = static_cast<float>(mantissa) * 0x1p-24f;
    std::memcpy(&bits, &value, 4);
    // The sign is set in the bits rather than by arithmetic, so 0x8000 becomes negative zero.
    bits |= sign;
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);  // infinities and NaNs keep their payload
  } else {
    // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127 and
    // gives 0x3F800000, or 1.0.
    bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

void dequant_q8_0(const uint8_t* b, float* y) {
  const float d = half_to_float(load_u16(b));
  for (int j = 0; j < 32; ++j) {
    y[j] = static_cast<float>(static_cast<int8_t>(b[2 + j])) * d;
  }
}

// Byte j of the nibbles holds elements j and j + 16, whose fifth bits are bits j and j + 16 of qh.
// A nibble of 3 with its fifth bit set is 19, and less 16 it gives 3 * d; the range is -16..15.
// Loading qh with memcpy expects a little-endian processor.
void dequant_q5_0(const uint8_t* b, float* y) {
  const float d = half_to_float(load_u16(b));
  uint32_t qh;
  std::memcpy(&qh, b + 2, 4);
  const uint8_t* qs = b + 6;
  for (int j = 0; j < 16; ++j) {
    const int lo = (qs[j] & 0x0F) | (((qh >> j) & 1) << 4);
    const int hi = (qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
    y[j] = static_cast<float>(lo - 16) * d;
    y[j + 16] = static_cast<float>(hi - 16) * d;
  }
}

void dequant_q4_k(const uint8_t* b, float* y) {
  const float d = half_to_float(load_u16(b));
  const float dmin = half_to_float(load_u16(b + 2));
  const uint8_t* scales = b + 4;
  const uint8_t* qs = b + 16;
  // Each round decodes two sub-blocks of 32 elements from the same 32 bytes: the low nibbles are
  // the first sub-block, the high nibbles the second.
  for (int k = 0; k < 4; ++k) {
    uint8_t sc, m;
    q4k_scale_min(2 * k, scales, &sc, &m);
    const float d1 = d * static_cast<float>(sc);
    const float m1 = dmin * static_cast<float>(m);
    q4k_scale_min(2 * k + 1, scales, &sc, &m);
    const float d2 = d * static_cast<float>(sc);
    const float m2 = dmin * static_cast<float>(m);
    for (int l = 0; l < 32; ++l) y[l] = d1 * static_cast<float>(qs[l] & 0x0F) - m1;
    for (int l = 0; l < 32; ++l) y[32 + l] = d2 * static_cast<float>(qs[l] >> 4) - m2;
    y += 64;
    qs += 32;
  }
}

void dequant_q6_k(const uint8_t* b, float* y) {
  const uint8_t* ql = b;
  const uint8_t* qh = b + 128;
  const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
  const float d = half_to_float(load_u16(b + 208));
  // Each half covers 128 elements in four runs of 32, and each run has two scales, one for 16
  // elements. For l = 20, is is 1, so element 84 takes the high nibble of ql[20], bits 4 and 5 of
  // qh[20] and scale 5.
  for (int half = 0; half < 2; ++half) {
    for (int l = 0; l < 32; ++l) {
      const int is = l / 16;
      const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      y[l] = d * static_cast<float>(sc[is + 0]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

}  // namespace

const TypeInfo* type_info(uint32_t type) {
  switch (type) {
    case kF32: return &kF32Info;
    case kF16: return &kF16Info;
    case kQ5_0: return &kQ5_0Info;
    case kQ8_0: return &kQ8_0Info;
    case kQ4_K: return &kQ4_KInfo;
    case kQ6_K: return &kQ6_KInfo;
    default: return nullptr;
  }
}

const float* half_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (uint32_t h = 0; h < 65536; ++h) t[h] = exact_half(static_cast<uint16_t>(h));
    return t;
  }();
  return table.data();
}

uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t ax = x & 0x7FFFFFFF;
  if (ax > 0x7F800000) return sign | 0x7E00;   // NaN
  if (ax >= 0x477FF000) return sign | 0x7C00;  // 65520 and above round to infinity
  if (ax < 0x38800000) {                       // below the smallest normal half
    // 0x33000000 is 2^-25, exactly halfway between zero and the smallest subnormal; the tie goes
    // to the even value, zero.
    if (ax <= 0x33000000) return sign;         // at most half the smallest subnormal
    const uint32_t e = ax >> 23;
    const uint32_t m = (ax & 0x7FFFFF) | 0x800000;
    // For 2^-24, e is 103 and shift is 23, so r becomes 1, the smallest subnormal.
    const uint32_t shift = 126 - e;  // 14..24: units of 2^-24
    uint32_t r = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // Rounding up from 1023 gives 1024, which is 0x0400, the encoding of the smallest normal half,
    // so the carry needs no special case.
    if (rem > halfway || (rem == halfway && (r & 1))) ++r;
    return static_cast<uint16_t>(sign | r);
  }
  uint32_t h = (((ax >> 23) - 127 + 15) << 10) | ((ax & 0x7FFFFF) >> 13);
  const uint32_t rem = ax & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;  // a carry may reach infinity, correctly
  return static_cast<uint16_t>(sign | h);
}

// A remainder below one block is dropped: 300 elements of Q4_K would fill just the first 256. An
// unknown type leaves out untouched.
void dequantize(uint32_t type, const uint8_t* blocks, float* out, std::size_t n) {
  switch (type) {
    case kF32:
      std::memcpy(out, blocks, n * 4);
      return;
    case kF16:
      for (std::size_t i = 0; i < n; ++i) out[i] = half_to_float(load_u16(blocks + 2 * i));
      return;
    case kQ5_0:
      for (std::size_t i = 0; i < n / 32; ++i) dequant_q5_0(blocks + 22 * i, out + 32 * i);
      return;
    case kQ8_0:
      for (std::size_t i = 0; i < n / 32; ++i) dequant_q8_0(blocks + 34 * i, out + 32 * i);
      return;
    case kQ4_K:
      for (std::size_t i = 0; i < n / 256; ++i) dequant_q4_k(blocks + 144 * i, out + 256 * i);
      return;
    case kQ6_K:
      for (std::size_t i = 0; i < n / 256; ++i) dequant_q6_k(blocks + 210 * i, out + 256 * i);
      return;
    default:
      return;
  }
}

void dequantize_to_half(uint32_t type, const uint8_t* blocks, uint16_t* out, std::size_t n) {
  const TypeInfo* info = type_info(type);
  if (info == nullptr) return;
  const std::size_t chunk = info->block * kHalfChunkBlocks;
  std::vector<float> scratch(n < chunk ? n : chunk);
  // chunk is a whole number of blocks, so done / info->block is exact. For 600064 elements of Q4_K
  // the second round starts at element 524288, byte 294912, and converts the remaining 75776.
  for (std::size_t done = 0; done < n; done += chunk) {
    const std::size_t count = n - done < chunk ? n - done : chunk;
    dequantize(type, blocks + done / info->block * info->bytes, scratch.data(), count);
    for (std::size_t i = 0; i < count; ++i) out[done + i] = float_to_half(scratch[i]);
  }
}

}  // namespace mb::model
