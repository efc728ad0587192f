// What the x86 kernel sets share. Each set is its own translation unit,
// built for its own instruction set, so the helpers here have internal
// linkage: every unit keeps its own copy, and no unit can be linked to a
// copy built with wider instructions than the processor has.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model/kernels.h"

namespace mb::model {

// The sets themselves; used only once the processor has been checked.
const Kernels& avx2_kernel_set();
const Kernels& avx512_kernel_set();

#if defined(__AVX2__) && defined(__F16C__)

static inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The scales d * sc and offsets dmin * m of the eight sub-blocks of one
// Q4_K block, each product rounded once as in the reference.
struct Q4Scales {
  alignas(32) float scale[8];
  alignas(32) float offset[8];
};

static inline void q4_k_scales(const float* table, const uint8_t* b, Q4Scales& out) {
  uint32_t w[3];
  std::memcpy(w, b + 4, sizeof w);
  constexpr uint32_t six = 0x3F3F3F3F, four = 0x0F0F0F0F, two = 0x03030303;
  const uint64_t sc = (w[0] & six) | static_cast<uint64_t>((w[2] & four) | (((w[0] >> 6) & two) << 4)) << 32;
  const uint64_t m = (w[1] & six) | static_cast<uint64_t>(((w[2] >> 4) & four) | (((w[1] >> 6) & two) << 4)) << 32;
  const __m256 scv = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sc))));
  const __m256 mv = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(m))));
  _mm256_store_ps(out.scale, _mm256_mul_ps(_mm256_set1_ps(table[load_u16(b)]), scv));
  _mm256_store_ps(out.offset, _mm256_mul_ps(_mm256_set1_ps(table[load_u16(b + 2)]), mv));
}

// Fetches the four rows that follow these, every line asked for at once:
// from memory, a product of four rows then runs about as fast as from the
// cache, where a few lines asked for with each block left it waiting on
// memory for more than half its time.
static inline void prefetch_next_group(const uint8_t* row, std::size_t row_bytes) {
  const uint8_t* next = row + 4 * row_bytes;
  for (std::size_t line = 0; line < 4 * row_bytes; line += 64) _mm_prefetch(next + line, _MM_HINT_T0);
}

#endif

}  // namespace mb::model
