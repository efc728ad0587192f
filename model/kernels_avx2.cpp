// AVX2 + F16C kernels. This file is built with -mavx2 -mf16c and no FMA;
// one __m256 accumulator holds L in lanes 0-3 and H in lanes 4-7, so the
// order of additions is the fixed one of kernels.h.
#include <immintrin.h>

#include <vector>

#include "model/kernels_x86.h"
#include "model/quant.h"

namespace mb::model {
namespace {

inline __m256 load_halves(const uint16_t* w) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}

inline float finish(__m256 acc, float tail) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return reduce_lanes(tail, lanes);
}

// acc + widened(h) * x, the one step of every widening product.
inline __m256 add_product(__m256 acc, __m128i h, const float* x) {
  return _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtph_ps(h), _mm256_loadu_ps(x)));
}

inline float tail_sum(const uint16_t* w, const float* x, int32_t from, int32_t n) {
  const float* table = half_table();
  float tail = 0.0f;
  for (int32_t i = from; i < n; ++i) tail = tail + table[w[i]] * x[i];
  return tail;
}

float dot_half(const uint16_t* w, const float* x, int32_t n) {
  __m256 acc = _mm256_setzero_ps();
  const int32_t end = n / 8 * 8;
  for (int32_t i = 0; i < end; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(load_halves(w + i), _mm256_loadu_ps(x + i)));
  }
  return finish(acc, tail_sum(w, x, end, n));
}

void dot_half_rows4(const uint16_t* w, std::size_t stride, const float* x, int32_t n, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  const uint16_t* w0 = w;
  const uint16_t* w1 = w + stride;
  const uint16_t* w2 = w + 2 * stride;
  const uint16_t* w3 = w + 3 * stride;
  const int32_t end = n / 8 * 8;
  // The next four rows follow these in memory: fetch them one row ahead.
  const char* ahead = reinterpret_cast<const char*>(w + 4 * stride);
  for (int32_t i = 0; i < end; i += 8) {
    if (i % 32 == 0) {
      _mm_prefetch(ahead + 2 * i, _MM_HINT_T0);
      _mm_prefetch(ahead + 2 * (i + stride), _MM_HINT_T0);
      _mm_prefetch(ahead + 2 * (i + 2 * stride), _MM_HINT_T0);
      _mm_prefetch(ahead + 2 * (i + 3 * stride), _MM_HINT_T0);
    }
    const __m256 xv = _mm256_loadu_ps(x + i);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(load_halves(w0 + i), xv));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(load_halves(w1 + i), xv));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(load_halves(w2 + i), xv));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(load_halves(w3 + i), xv));
  }
  out[0] = finish(a0, tail_sum(w0, x, end, n));
  out[1] = finish(a1, tail_sum(w1, x, end, n));
  out[2] = finish(a2, tail_sum(w2, x, end, n));
  out[3] = finish(a3, tail_sum(w3, x, end, n));
}

// R rows of widened weights against T vectors over `cols` columns: the R x T
// accumulators stay in registers while each group of 8 weights and each
// group of 8 inputs is loaded once.
template <int R, int T>
[[gnu::always_inline]] inline void tile_block(const float* w, std::size_t w_stride, const float* x,
                                              std::size_t x_stride, int32_t cols, float* lanes,
                                              std::size_t lane_stride) {
  __m256 acc[R][T];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) acc[r][t] = _mm256_loadu_ps(lanes + r * lane_stride + 8 * t);
  }
  for (int32_t i = 0; i < cols; i += 8) {
    __m256 wv[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) wv[r] = _mm256_loadu_ps(w + r * w_stride + i);
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) {
      const __m256 xv = _mm256_loadu_ps(x + t * x_stride + i);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][t] = _mm256_add_ps(acc[r][t], _mm256_mul_ps(wv[r], xv));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(lanes + r * lane_stride + 8 * t, acc[r][t]);
  }
}

// Every row, three at a time, against T vectors.
template <int T>
void tile_vectors(const float* w, std::size_t w_stride, int32_t rows, const float* x, std::size_t x_stride,
                  int32_t cols, float* lanes, std::size_t lane_stride) {
  int32_t r = 0;
  for (; r + 3 <= rows; r += 3) {
    tile_block<3, T>(w + r * w_stride, w_stride, x, x_stride, cols, lanes + r * lane_stride, lane_stride);
  }
  if (rows - r == 2) tile_block<2, T>(w + r * w_stride, w_stride, x, x_stride, cols, lanes + r * lane_stride, lane_stride);
  if (rows - r == 1) tile_block<1, T>(w + r * w_stride, w_stride, x, x_stride, cols, lanes + r * lane_stride, lane_stride);
}

void dot_tile(const float* w, std::size_t w_stride, int32_t rows, const float* x, std::size_t x_stride,
              int32_t batch, int32_t cols, float* lanes) {
  const std::size_t lane_stride = static_cast<std::size_t>(batch) * 8;
  int32_t b = 0;
  for (; b + 3 <= batch; b += 3) tile_vectors<3>(w, w_stride, rows, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
  if (batch - b == 2) tile_vectors<2>(w, w_stride, rows, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
  if (batch - b == 1) tile_vectors<1>(w, w_stride, rows, x + b * x_stride, x_stride, cols, lanes + 8 * b, lane_stride);
}

void widen(const uint16_t* h, float* out, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load_halves(h + i));
  const float* table = half_table();
  for (; i < n; ++i) out[i] = table[h[i]];
}

float dot_f32(const float* a, const float* b, int32_t n) {
  __m256 acc = _mm256_setzero_ps();
  const int32_t end = n / 8 * 8;
  for (int32_t i = 0; i < end; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  float tail = 0.0f;
  for (int32_t i = end; i < n; ++i) tail = tail + a[i] * b[i];
  return finish(acc, tail);
}

// Halves of scale * q for eight signed bytes q.
inline __m128i i8x8_halves(__m128i bytes, __m256 scale) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
  return _mm256_cvtps_ph(_mm256_mul_ps(scale, q), _MM_FROUND_TO_NEAREST_INT);
}

// The halves of one Q4_K sub-block take at most 16 values, d1 * q - m1 for
// q = 0..15. Those of sub-blocks 2k and 2k + 1 are rounded once into two
// byte tables (low and high bytes), lane 0 for the first sub-block and lane 1
// for the second, that vpshufb indexes with the nibbles.
struct PairTable {
  __m256i low, high;
};

inline __m128i sixteen_halves(__m256 scale, __m256 offset, __m256 q) {
  return _mm256_cvtps_ph(_mm256_sub_ps(_mm256_mul_ps(scale, q), offset), _MM_FROUND_TO_NEAREST_INT);
}

// From the sub-blocks' scales s[0..1] and offsets o[0..1].
inline PairTable pair_table(const float* s, const float* o) {

  const __m256 q0 = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), q8 = _mm256_setr_ps(8, 9, 10, 11, 12, 13, 14, 15);
  const __m256 s1 = _mm256_broadcast_ss(s), o1 = _mm256_broadcast_ss(o);
  const __m256 s2 = _mm256_broadcast_ss(s + 1), o2 = _mm256_broadcast_ss(o + 1);
  // first: q = 0..7 of both sub-blocks; second: q = 8..15.
  const __m256i first =
      _mm256_inserti128_si256(_mm256_castsi128_si256(sixteen_halves(s1, o1, q0)), sixteen_halves(s2, o2, q0), 1);
  const __m256i second =
      _mm256_inserti128_si256(_mm256_castsi128_si256(sixteen_halves(s1, o1, q8)), sixteen_halves(s2, o2, q8), 1);
  // Each lane's eight low bytes, then its eight high bytes; the low and high
  // quadwords of the two results are the tables.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                         14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256i f = _mm256_shuffle_epi8(first, split), g = _mm256_shuffle_epi8(second, split);
  return {_mm256_unpacklo_epi64(f, g), _mm256_unpackhi_epi64(f, g)};
}

// Calls sink(i, h) for each group of 8 elements of sub-blocks 2k and 2k + 1
// of one block, in order, from their table t and their 32 bytes of 4-bit
// values qs: i is the group's first element, h its eight halves.
template <typename Sink>
[[gnu::always_inline]] inline void pair_groups(const PairTable& t, const uint8_t* qs, int k, Sink&& sink) {
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs));
  const __m256i lo = _mm256_and_si256(v, low_mask), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
  // Elements 0-15 of both sub-blocks, then elements 16-31.
  const __m256i x = _mm256_permute2x128_si256(lo, hi, 0x20), y = _mm256_permute2x128_si256(lo, hi, 0x31);
  const __m256i xl = _mm256_shuffle_epi8(t.low, x), xh = _mm256_shuffle_epi8(t.high, x);
  const __m256i yl = _mm256_shuffle_epi8(t.low, y), yh = _mm256_shuffle_epi8(t.high, y);
  const __m256i e0 = _mm256_unpacklo_epi8(xl, xh);  // elements 0-7 of each
  const __m256i e8 = _mm256_unpackhi_epi8(xl, xh);  // 8-15
  const __m256i e16 = _mm256_unpacklo_epi8(yl, yh);  // 16-23
  const __m256i e24 = _mm256_unpackhi_epi8(yl, yh);  // 24-31
  const int at = 64 * k;
  sink(at + 0, _mm256_castsi256_si128(e0));
  sink(at + 8, _mm256_castsi256_si128(e8));
  sink(at + 16, _mm256_castsi256_si128(e16));
  sink(at + 24, _mm256_castsi256_si128(e24));
  sink(at + 32, _mm256_extracti128_si256(e0, 1));
  sink(at + 40, _mm256_extracti128_si256(e8, 1));
  sink(at + 48, _mm256_extracti128_si256(e16, 1));
  sink(at + 56, _mm256_extracti128_si256(e24, 1));
}

// The same for a Q4_K block b with scales sc, its table made on the way.
template <typename Sink>
[[gnu::always_inline]] inline void q4_k_pair(const Q4Scales& sc, const uint8_t* b, int k, Sink&& sink) {
  pair_groups(pair_table(sc.scale + 2 * k, sc.offset + 2 * k), b + 16 + 32 * k, k, sink);
}

// The same for the whole block.
template <typename Sink>
[[gnu::always_inline]] inline void q4_k_groups(const float* table, const uint8_t* b, Sink&& sink) {
  Q4Scales sc;
  q4_k_scales(table, b, sc);
  for (int k = 0; k < 4; ++k) q4_k_pair(sc, b, k, sink);
}

// 32 values of one Q6_K quarter, with scales s[0] (first 16) and s[1].
template <typename Sink>
[[gnu::always_inline]] inline void q6_k_quarter(int at, __m256i q, float d, const int8_t* s, Sink& sink) {
  const __m256 s0 = _mm256_set1_ps(d * static_cast<float>(s[0]));
  const __m256 s1 = _mm256_set1_ps(d * static_cast<float>(s[1]));
  const __m128i q0 = _mm256_castsi256_si128(q), q1 = _mm256_extracti128_si256(q, 1);
  sink(at + 0, i8x8_halves(q0, s0));
  sink(at + 8, i8x8_halves(_mm_srli_si128(q0, 8), s0));
  sink(at + 16, i8x8_halves(q1, s1));
  sink(at + 24, i8x8_halves(_mm_srli_si128(q1, 8), s1));
}

// The same for half h (elements 128h to 128h + 127) of one Q6_K block.
template <typename Sink>
[[gnu::always_inline]] inline void q6_k_half(const float* table, const uint8_t* b, int h, Sink&& sink) {
  const uint8_t* ql = b + 64 * h;
  const uint8_t* qh = b + 128 + 32 * h;
  const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192 + 8 * h);
  const float d = table[load_u16(b + 208)];
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i m3 = _mm256_set1_epi8(3);
  const __m256i bias = _mm256_set1_epi8(32);
  const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
  const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
  const __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh));
  const __m256i q1 = _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(hb, m3), 4));
  const __m256i q2 = _mm256_or_si256(_mm256_and_si256(l1, m4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 2), m3), 4));
  const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 4), m3), 4));
  const __m256i q4 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 6), m3), 4));
  const int at = 128 * h;
  q6_k_quarter(at + 0, _mm256_sub_epi8(q1, bias), d, sc + 0, sink);
  q6_k_quarter(at + 32, _mm256_sub_epi8(q2, bias), d, sc + 2, sink);
  q6_k_quarter(at + 64, _mm256_sub_epi8(q3, bias), d, sc + 4, sink);
  q6_k_quarter(at + 96, _mm256_sub_epi8(q4, bias), d, sc + 6, sink);
}

// The same for one Q6_K block.
template <typename Sink>
[[gnu::always_inline]] inline void q6_k_groups(const float* table, const uint8_t* b, Sink&& sink) {
  q6_k_half(table, b, 0, sink);
  q6_k_half(table, b, 1, sink);
}

// Calls store(at)(i, h) for each group of 8 halves h of a Q4_K or Q6_K row,
// at being the first element of the group's block; false for other types.
template <typename Store>
bool k_quant_row(uint32_t type, const uint8_t* row, int32_t n, Store store) {
  const float* table = half_table();
  switch (type) {
    case kQ4_K:
      for (int32_t i = 0; i < n / 256; ++i) q4_k_groups(table, row + 144 * i, store(256 * i));
      return true;
    case kQ6_K:
      for (int32_t i = 0; i < n / 256; ++i) q6_k_groups(table, row + 210 * i, store(256 * i));
      return true;
    default:
      return false;
  }
}

void row_to_half(uint32_t type, const uint8_t* row, uint16_t* out, int32_t n) {
  auto store = [out](int at) {
    return [y = out + at](int i, __m128i h) { _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), h); };
  };
  if (!k_quant_row(type, row, n, store)) scalar_kernels().row_to_half(type, row, out, n);
}

void row_to_float(uint32_t type, const uint8_t* row, float* out, int32_t n) {
  auto store = [out](int at) { return [y = out + at](int i, __m128i h) { _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h)); }; };
  if (k_quant_row(type, row, n, store)) return;
  thread_local std::vector<uint16_t> halves;
  if (halves.size() < static_cast<std::size_t>(n)) halves.resize(n);
  row_to_half(type, row, halves.data(), n);
  widen(halves.data(), out, n);
}

// dot_half over the halves of a K-quant row without storing them: each
// group of 8 is widened and added into the one 8-lane accumulator in order.
template <typename Groups>
float dot_k_quant(Groups groups, uint32_t block_bytes, const uint8_t* row, const float* x, int32_t n) {
  const float* table = half_table();
  __m256 acc = _mm256_setzero_ps();
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const float* xs = x + 256 * blk;
    groups(table, row + block_bytes * blk, [&](int i, __m128i h) { acc = add_product(acc, h, xs + i); });
  }
  return finish(acc, 0.0f);
}

float dot_raw(uint32_t type, const uint8_t* row, const float* x, int32_t n) {
  switch (type) {
    case kQ4_K:
      return dot_k_quant([](const float* t, const uint8_t* b, auto&& sink) { q4_k_groups(t, b, sink); }, 144, row,
                         x, n);
    case kQ6_K:
      return dot_k_quant([](const float* t, const uint8_t* b, auto&& sink) { q6_k_groups(t, b, sink); }, 210, row,
                         x, n);
    default: {
      thread_local std::vector<uint16_t> halves;
      if (halves.size() < static_cast<std::size_t>(n)) halves.resize(n);
      row_to_half(type, row, halves.data(), n);
      return dot_half(halves.data(), x, n);
    }
  }
}

// dot_raw of four consecutive rows at once. Each row keeps its own
// accumulator and order; the rows take turns every part of a block (64
// elements of Q4_K, 128 of Q6_K) so the four chains of
// additions overlap, and the next four rows are fetched while these are
// summed. begin(b) sees the first row's block b before its parts, and
// part(b_r, r, k, sink) calls sink for part k of row r's block b_r. Kept out
// of line: one function per format decodes faster than all three inlined
// into the dispatch.
template <int Parts, typename Begin, typename Part>
[[gnu::noinline]] void rows4(const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n, float* out,
                             std::size_t block_bytes, Begin begin, Part part) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  prefetch_next_group(row, row_bytes);
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const float* xs = x + 256 * blk;
    const std::size_t at = block_bytes * blk;
    begin(row + at);
    for (int k = 0; k < Parts; ++k) {
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        __m256& a = acc[r];
        part(row + r * row_bytes + at, r, k, [&](int i, __m128i h) { a = add_product(a, h, xs + i); });
      }
    }
  }
  for (int r = 0; r < 4; ++r) out[r] = finish(acc[r], 0.0f);
}

void dot_raw_rows4(uint32_t type, const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n,
                   float* out) {
  const float* table = half_table();
  auto nothing = [](const uint8_t*) {};
  switch (type) {
    case kQ4_K: {
      Q4Scales sc[4];
      rows4<4>(
          row, row_bytes, x, n, out, 144,
          [&](const uint8_t* b) {
            for (int r = 0; r < 4; ++r) q4_k_scales(table, b + r * row_bytes, sc[r]);
          },
          [&](const uint8_t* b, int r, int k, auto&& sink) { q4_k_pair(sc[r], b, k, sink); });
      return;
    }
    case kQ6_K:
      rows4<2>(row, row_bytes, x, n, out, 210, nothing,
               [&](const uint8_t* b, int, int h, auto&& sink) { q6_k_half(table, b, h, sink); });
      return;
    default:
      for (int r = 0; r < 4; ++r) out[r] = dot_raw(type, row + r * row_bytes, x, n);
      return;
  }
}

}  // namespace

const Kernels& avx2_kernel_set() {
  static const Kernels set{"avx2",      dot_half,     dot_half_rows4, dot_tile, widen, dot_f32, row_to_half,
                           row_to_float, dot_raw, dot_raw_rows4};
  return set;
}

}  // namespace mb::model
