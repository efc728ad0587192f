// AVX-512 kernels (F, BW, VL, DQ and VBMI, with AVX2 and F16C). This file is
// built with those flags and no FMA. The products of quantised rows hold two
// rows in one 512-bit register: lanes 0-7 are the eight sums of row r (L in
// 0-3, H in 4-7) and lanes 8-15 those of row r + 1, so each row keeps the
// fixed order of kernels.h while one widening, one multiply and one add
// serve sixteen weights. The kernels this does not make faster are the AVX2
// set's.
#include <immintrin.h>

#include <new>
#include <vector>

// GCC 12's AVX-512 intrinsics start from deliberately undefined registers
// (`__m512 __Y = __Y;`), which its flow analysis reports wherever they are
// inlined. Clang has no such warning.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "model/kernels_x86.h"
#include "model/quant.h"

namespace mb::model {
namespace {

// Storage on 64-byte boundaries, for aligned 512-bit loads.
template <typename T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <typename U>
  Aligned64(const Aligned64<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
  bool operator==(const Aligned64&) const { return true; }
};

// Eight floats of x, in both halves of the register.
inline __m512 pair_x(const float* x) { return _mm512_broadcast_f32x8(_mm256_loadu_ps(x)); }

// acc + w * x for eight weights of each of two rows.
inline __m512 add_pair_product(__m512 acc, __m512 w, const float* x) {
  return _mm512_add_ps(acc, _mm512_mul_ps(w, pair_x(x)));
}

// The two rows' results from their finished sums.
inline void finish_pair(__m512 acc, float* out) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  out[0] = reduce_lanes(0.0f, lanes);
  out[1] = reduce_lanes(0.0f, lanes + 8);
}

// Q pairs of rows against T vectors over `cols` columns, the rows' weights
// interleaved in `pairs` (see dot_tile). One register holds the eight sums
// of row r with vector b in lanes 0-7 and of row r + 1 with vector b in
// lanes 8-15; each group of 8 inputs is broadcast to both halves, so no
// lane is moved while the columns are summed. With Odd, the last pair has
// only its first row (lanes 8-15 are computed and dropped).
template <int Q, int T, bool Odd = false>
[[gnu::always_inline]] inline void tile_block(const float* pairs, std::size_t pair_stride, const float* x,
                                              std::size_t x_stride, int32_t cols, float* lanes,
                                              std::size_t lane_stride) {
  __m512 acc[Q][T];
#pragma GCC unroll 4
  for (int q = 0; q < Q; ++q) {
    const bool single = Odd && q == Q - 1;
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const float* l = lanes + 2 * q * lane_stride + 8 * t;
      const __m256 first = _mm256_loadu_ps(l);
      acc[q][t] = single ? _mm512_castps256_ps512(first)
                         : _mm512_insertf32x8(_mm512_castps256_ps512(first), _mm256_loadu_ps(l + lane_stride), 1);
    }
  }
  for (int32_t i = 0; i < cols; i += 8) {
    __m512 wv[Q];
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) wv[q] = _mm512_load_ps(pairs + q * pair_stride + 2 * i);
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const __m512 xv = pair_x(x + t * x_stride + i);
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) acc[q][t] = _mm512_add_ps(acc[q][t], _mm512_mul_ps(wv[q], xv));
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < Q; ++q) {
    const bool single = Odd && q == Q - 1;
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      float* l = lanes + 2 * q * lane_stride + 8 * t;
      _mm256_storeu_ps(l, _mm512_castps512_ps256(acc[q][t]));
      if (!single) _mm256_storeu_ps(l + lane_stride, _mm512_extractf32x8_ps(acc[q][t], 1));
    }
  }
}

// Q pairs of rows against every vector, six at a time.
template <int Q, bool Odd = false>
void tile_rows(const float* pairs, std::size_t pair_stride, const float* x, std::size_t x_stride, int32_t batch,
               int32_t cols, float* lanes, std::size_t lane_stride) {
  int32_t b = 0;
  for (; b + 6 <= batch; b += 6) {
    tile_block<Q, 6, Odd>(pairs, pair_stride, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
  }
  if (batch - b >= 3) {
    tile_block<Q, 3, Odd>(pairs, pair_stride, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
    b += 3;
  }
  if (batch - b == 2) tile_block<Q, 2, Odd>(pairs, pair_stride, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
  if (batch - b == 1) tile_block<Q, 1, Odd>(pairs, pair_stride, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
}

// The rows are first copied two by two into one scratch of pairs, group g
// of 8 columns of rows 2q and 2q + 1 side by side in 16 floats, so the
// products load a pair with one aligned load instead of joining two halves
// for every group and every vector.
void dot_tile(const float* w, std::size_t w_stride, int32_t rows, const float* x, std::size_t x_stride,
              int32_t batch, int32_t cols, float* lanes) {
  const std::size_t lane_stride = static_cast<std::size_t>(batch) * 8;
  const std::size_t pair_stride = 2 * static_cast<std::size_t>(cols);
  thread_local std::vector<float, Aligned64<float>> pairs;
  const std::size_t needed = static_cast<std::size_t>((rows + 1) / 2) * pair_stride;
  if (pairs.size() < needed) pairs.resize(needed);
  for (int32_t q = 0; q < (rows + 1) / 2; ++q) {
    const float* a = w + 2 * q * w_stride;
    // An odd last row is paired with itself; its second half is dropped.
    const float* b = 2 * q + 1 < rows ? a + w_stride : a;
    float* out = pairs.data() + q * pair_stride;
    for (int32_t i = 0; i < cols; i += 8) {
      _mm512_store_ps(out + 2 * i, _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(a + i)),
                                                      _mm256_loadu_ps(b + i), 1));
    }
  }
  const float* p = pairs.data();
  int32_t r = 0;
  for (; r + 6 <= rows; r += 6) {
    tile_rows<3>(p + r / 2 * pair_stride, pair_stride, x, x_stride, batch, cols, lanes + r * lane_stride, lane_stride);
  }
  // The last one to five rows.
  const float* pr = p + r / 2 * pair_stride;
  float* lr = lanes + r * lane_stride;
  switch (rows - r) {
    case 5:
      return tile_rows<3, true>(pr, pair_stride, x, x_stride, batch, cols, lr, lane_stride);
    case 4:
      return tile_rows<2>(pr, pair_stride, x, x_stride, batch, cols, lr, lane_stride);
    case 3:
      return tile_rows<2, true>(pr, pair_stride, x, x_stride, batch, cols, lr, lane_stride);
    case 2:
      return tile_rows<1>(pr, pair_stride, x, x_stride, batch, cols, lr, lane_stride);
    case 1:
      return tile_rows<1, true>(pr, pair_stride, x, x_stride, batch, cols, lr, lane_stride);
    default:
      return;
  }
}

// Rounds each float to a half and widens it back, exactly.
inline __m512 through_half(__m512 v) { return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }

// The sixteen weights a Q4_K sub-block can hold, scale * q - offset for
// q = 0..15, each rounded once to a half, as floats.
inline __m512 q4_table(float scale, float offset) {
  const __m512 q = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return through_half(_mm512_sub_ps(_mm512_mul_ps(_mm512_set1_ps(scale), q), _mm512_set1_ps(offset)));
}

// The 4-bit values of one sub-block pair (32 bytes of qs) of rows a and b as
// table indices: byte v of dword lane j holds, in its bits 0-3, the value
// of element 8v + j of row a (lanes 0-7) or 8v + j - 8 of row b (lanes
// 8-15), and in bit 4 which row's table it indexes. `low` serves the first
// sub-block of the pair, `high` the second.
struct Q4Indices {
  __m512i low, high;
};

inline Q4Indices q4_indices(const uint8_t* a, const uint8_t* b) {
  const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
  // Byte 4j + v of the result is byte 8v + j % 8 of row a (j < 8) or of row b.
  alignas(64) static constexpr uint8_t order[64] = {
      0,  8,  16, 24, 1,  9,  17, 25, 2,  10, 18, 26, 3,  11, 19, 27, 4,  12, 20, 28, 5,  13,
      21, 29, 6,  14, 22, 30, 7,  15, 23, 31, 32, 40, 48, 56, 33, 41, 49, 57, 34, 42, 50, 58,
      35, 43, 51, 59, 36, 44, 52, 60, 37, 45, 53, 61, 38, 46, 54, 62, 39, 47, 55, 63};
  const __m512i z = _mm512_permutexvar_epi8(_mm512_load_si512(order), both);
  // 0x10 in every byte of row b's lanes.
  const __m512i row_b = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0x10101010, 0x10101010, 0x10101010, 0x10101010,
                                          0x10101010, 0x10101010, 0x10101010, 0x10101010);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  // (z & nibble) | row_b, bit by bit: 0xEA is "b & a | c" with a = nibble.
  return {_mm512_ternarylogic_epi32(nibble, z, row_b, 0xEA),
          _mm512_ternarylogic_epi32(nibble, _mm512_srli_epi32(z, 4), row_b, 0xEA)};
}

// Adds, in order, the products of one sub-block (32 elements from x) of rows
// a and b, whose tables are ta and tb, into acc.
[[gnu::always_inline]] inline __m512 q4_sub_block(__m512 acc, __m512i indices, __m512 ta, __m512 tb, const float* x) {
  // vpermt2ps reads bits 0-4 of each lane's index: the 4-bit value and the row.
  acc = add_pair_product(acc, _mm512_permutex2var_ps(ta, indices, tb), x);
  acc = add_pair_product(acc, _mm512_permutex2var_ps(ta, _mm512_srli_epi32(indices, 8), tb), x + 8);
  acc = add_pair_product(acc, _mm512_permutex2var_ps(ta, _mm512_srli_epi32(indices, 16), tb), x + 16);
  return add_pair_product(acc, _mm512_permutex2var_ps(ta, _mm512_srli_epi32(indices, 24), tb), x + 24);
}

// dot_raw of four Q4_K rows: rows 0 and 1 share one register, rows 2 and 3
// the other; both pairs take turns every sub-block pair, and the next four
// rows are fetched meanwhile, all asked for at the start.
[[gnu::noinline]] void q4_k_rows4(const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n, float* out) {
  const float* table = half_table();
  __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
  Q4Scales sc[4];
  prefetch_next_group(row, row_bytes);
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const float* xs = x + 256 * blk;
    const std::size_t at = 144 * static_cast<std::size_t>(blk);
    for (int r = 0; r < 4; ++r) q4_k_scales(table, row + r * row_bytes + at, sc[r]);
    for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 2
      for (int p = 0; p < 2; ++p) {
        const uint8_t* a = row + 2 * p * row_bytes + at + 16 + 32 * k;
        const Q4Indices idx = q4_indices(a, a + row_bytes);
        const Q4Scales& sa = sc[2 * p];
        const Q4Scales& sb = sc[2 * p + 1];
        const float* xk = xs + 64 * k;
        acc[p] = q4_sub_block(acc[p], idx.low, q4_table(sa.scale[2 * k], sa.offset[2 * k]),
                              q4_table(sb.scale[2 * k], sb.offset[2 * k]), xk);
        acc[p] = q4_sub_block(acc[p], idx.high, q4_table(sa.scale[2 * k + 1], sa.offset[2 * k + 1]),
                              q4_table(sb.scale[2 * k + 1], sb.offset[2 * k + 1]), xk + 32);
      }
    }
  }
  finish_pair(acc[0], out);
  finish_pair(acc[1], out + 2);
}

// The 6-bit values of half h (elements 128h to 128h + 127) of a Q6_K block,
// unsigned (the bias of 32 not yet taken): first holds elements 0-63 of the
// half, second 64-127.
struct Q6Values {
  __m512i first, second;
};

inline __m512i halves_of_words(int16_t first, int16_t second) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(first)), _mm256_set1_epi16(second), 1);
}

inline Q6Values q6_values(const uint8_t* b, int h) {
  const __m512i low = _mm512_loadu_si512(b + 64 * h);
  const __m512i high = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 128 + 32 * h)));
  // Bits 0-1 of a high byte belong to elements 0-31, bits 2-3 to 32-63,
  // 4-5 to 64-95 and 6-7 to 96-127; each pair is moved to bits 4-5.
  const __m512i bits45 = _mm512_set1_epi8(0x30), nibble = _mm512_set1_epi8(0x0F);
  const __m512i first_high = _mm512_and_si512(_mm512_sllv_epi16(high, halves_of_words(4, 2)), bits45);
  const __m512i second_high = _mm512_and_si512(_mm512_srlv_epi16(high, halves_of_words(0, 2)), bits45);
  // (nibble & value) | high bits: 0xEA is "a & b | c".
  return {_mm512_ternarylogic_epi32(nibble, low, first_high, 0xEA),
          _mm512_ternarylogic_epi32(nibble, _mm512_srli_epi16(low, 4), second_high, 0xEA)};
}

// Lane j of group g of 8 elements (g = 0..7 within 64 values) of rows a
// (lanes 0-7) and b (lanes 8-15) as the float 2^23 + q: vpermt2b puts the
// value into the low byte of each dword and keeps the index's upper bytes,
// 0x4B0000, there, so that no conversion is needed.
inline __m512i q6_group_index(int g) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 64, 65, 66, 67, 68, 69, 70, 71);
  return _mm512_add_epi32(lanes, _mm512_set1_epi32(0x4B000000 + 8 * g));
}

// The weights of group g of the values va (row a) and vb (row b), each
// scale * (q - 32) rounded once to a half, as floats.
[[gnu::always_inline]] inline __m512 q6_group(__m512i va, __m512i vb, int g, __m512 scale) {
  constexpr __mmask64 low_bytes = 0x1111111111111111ull;
  const __m512i biased = _mm512_mask2_permutex2var_epi8(va, q6_group_index(g), low_bytes, vb);
  const __m512 q = _mm512_sub_ps(_mm512_castsi512_ps(biased), _mm512_set1_ps(8388608.0f + 32.0f));
  return through_half(_mm512_mul_ps(scale, q));
}

// dot_raw of four Q6_K rows, two to a register like q4_k_rows4.
[[gnu::noinline]] void q6_k_rows4(const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n, float* out) {
  const float* table = half_table();
  __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
  prefetch_next_group(row, row_bytes);
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const std::size_t at = 210 * static_cast<std::size_t>(blk);
    // d * sc of the sixteen sub-blocks of 16 elements, rows a and b side
    // by side for each half of the block.
    __m512 scales[2][2];
    for (int p = 0; p < 2; ++p) {
      const uint8_t* a = row + 2 * p * row_bytes + at;
      const uint8_t* b = a + row_bytes;
      const __m512 d = _mm512_insertf32x8(_mm512_set1_ps(table[load_u16(a + 208)]),
                                          _mm256_set1_ps(table[load_u16(b + 208)]), 1);
      for (int h = 0; h < 2; ++h) {
        const __m128i sa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 192 + 8 * h));
        const __m128i sb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 192 + 8 * h));
        scales[p][h] = _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_unpacklo_epi64(sa, sb))));
      }
    }
    for (int h = 0; h < 2; ++h) {
      const float* xh = x + 256 * blk + 128 * h;
#pragma GCC unroll 2
      for (int p = 0; p < 2; ++p) {
        const uint8_t* a = row + 2 * p * row_bytes + at;
        const Q6Values va = q6_values(a, h), vb = q6_values(a + row_bytes, h);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
          // Sub-block g / 2 of each row: lane s of row a, lane 8 + s of row b.
          const int s = g / 2;
          const __m512 scale = _mm512_permutexvar_ps(
              _mm512_setr_epi32(s, s, s, s, s, s, s, s, 8 + s, 8 + s, 8 + s, 8 + s, 8 + s, 8 + s, 8 + s, 8 + s),
              scales[p][h]);
          const __m512 w = g < 8 ? q6_group(va.first, vb.first, g, scale) : q6_group(va.second, vb.second, g - 8, scale);
          acc[p] = add_pair_product(acc[p], w, xh + 8 * g);
        }
      }
    }
  }
  finish_pair(acc[0], out);
  finish_pair(acc[1], out + 2);
}

// widen(row_to_half(row)) of Q4_K blocks: each sub-block's table of sixteen
// weights, indexed by its 4-bit values, sixteen at a time (vpermps reads
// bits 0-3 of each index, so the high nibble needs only a shift).
void q4_k_to_float(const uint8_t* row, float* out, int32_t n) {
  const float* table = half_table();
  Q4Scales sc;
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const uint8_t* b = row + 144 * static_cast<std::size_t>(blk);
    float* y = out + 256 * blk;
    q4_k_scales(table, b, sc);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const uint8_t* qs = b + 16 + 32 * k;
      const __m512 low = q4_table(sc.scale[2 * k], sc.offset[2 * k]);
      const __m512 high = q4_table(sc.scale[2 * k + 1], sc.offset[2 * k + 1]);
      const __m512i v0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs)));
      const __m512i v1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + 16)));
      _mm512_storeu_ps(y + 64 * k, _mm512_permutexvar_ps(v0, low));
      _mm512_storeu_ps(y + 64 * k + 16, _mm512_permutexvar_ps(v1, low));
      _mm512_storeu_ps(y + 64 * k + 32, _mm512_permutexvar_ps(_mm512_srli_epi32(v0, 4), high));
      _mm512_storeu_ps(y + 64 * k + 48, _mm512_permutexvar_ps(_mm512_srli_epi32(v1, 4), high));
    }
  }
}

// The same for Q6_K blocks: sixteen 6-bit values of one sub-block at a
// time, q - 32 exactly, times d * sc, rounded to a half and back.
void q6_k_to_float(const uint8_t* row, float* out, int32_t n) {
  const float* table = half_table();
  const __m512i bias = _mm512_set1_epi32(32);
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const uint8_t* b = row + 210 * static_cast<std::size_t>(blk);
    const __m512 d = _mm512_set1_ps(table[load_u16(b + 208)]);
    const __m512 scales =
        _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 192)))));
    alignas(64) float s[16];
    _mm512_store_ps(s, scales);
    for (int h = 0; h < 2; ++h) {
      const Q6Values v = q6_values(b, h);
      float* y = out + 256 * blk + 128 * h;
      auto put = [&](__m128i bytes, int sub, float* at) {
        const __m512 q = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(bytes), bias));
        _mm512_storeu_ps(at, through_half(_mm512_mul_ps(_mm512_set1_ps(s[8 * h + sub]), q)));
      };
      put(_mm512_castsi512_si128(v.first), 0, y);
      put(_mm512_extracti32x4_epi32(v.first, 1), 1, y + 16);
      put(_mm512_extracti32x4_epi32(v.first, 2), 2, y + 32);
      put(_mm512_extracti32x4_epi32(v.first, 3), 3, y + 48);
      put(_mm512_castsi512_si128(v.second), 4, y + 64);
      put(_mm512_extracti32x4_epi32(v.second, 1), 5, y + 80);
      put(_mm512_extracti32x4_epi32(v.second, 2), 6, y + 96);
      put(_mm512_extracti32x4_epi32(v.second, 3), 7, y + 112);
    }
  }
}

void row_to_float(uint32_t type, const uint8_t* row, float* out, int32_t n) {
  switch (type) {
    case kQ4_K:
      return q4_k_to_float(row, out, n);
    case kQ6_K:
      return q6_k_to_float(row, out, n);
    default:
      return avx2_kernel_set().row_to_float(type, row, out, n);
  }
}

void dot_raw_rows4(uint32_t type, const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n,
                   float* out) {
  switch (type) {
    case kQ4_K:
      return q4_k_rows4(row, row_bytes, x, n, out);
    case kQ6_K:
      return q6_k_rows4(row, row_bytes, x, n, out);
    default:
      return avx2_kernel_set().dot_raw_rows4(type, row, row_bytes, x, n, out);
  }
}

}  // namespace

const Kernels& avx512_kernel_set() {
  const Kernels& base = avx2_kernel_set();
  static const Kernels set{"avx512",      base.dot_half, base.dot_half_rows4, dot_tile,      base.widen,
                           base.dot_f32,  base.row_to_half, row_to_float,     base.dot_raw, dot_raw_rows4};
  return set;
}

}  // namespace mb::model
