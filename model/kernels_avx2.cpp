// AVX2 + F16C kernels. This file is built with -mavx2 -mf16c and no FMA;
// one __m256 accumulator holds L in lanes 0-3 and H in lanes 4-7, so the
// order of additions is the fixed one of kernels.h.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "model/kernels.h"
#include "model/quant.h"

namespace mrm {
namespace {

inline __m256 load_halves(const uint16_t* w) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}

inline float finish(__m256 acc, float tail) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return reduce_lanes(tail, lanes);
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
  for (int32_t i = 0; i < end; i += 8) {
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

void dot_half_vecs4(const uint16_t* w, const float* x, std::size_t x_stride, int32_t n,
                    float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  const float* x0 = x;
  const float* x1 = x + x_stride;
  const float* x2 = x + 2 * x_stride;
  const float* x3 = x + 3 * x_stride;
  const int32_t end = n / 8 * 8;
  for (int32_t i = 0; i < end; i += 8) {
    const __m256 wv = load_halves(w + i);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(wv, _mm256_loadu_ps(x0 + i)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(wv, _mm256_loadu_ps(x1 + i)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(wv, _mm256_loadu_ps(x2 + i)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(wv, _mm256_loadu_ps(x3 + i)));
  }
  out[0] = finish(a0, tail_sum(w, x0, end, n));
  out[1] = finish(a1, tail_sum(w, x1, end, n));
  out[2] = finish(a2, tail_sum(w, x2, end, n));
  out[3] = finish(a3, tail_sum(w, x3, end, n));
}

void dot_half_vecs8(const uint16_t* w, const float* x, std::size_t x_stride, int32_t n,
                    float* out) {
  __m256 a[8];
  for (int b = 0; b < 8; ++b) a[b] = _mm256_setzero_ps();
  const int32_t end = n / 8 * 8;
  for (int32_t i = 0; i < end; i += 8) {
    const __m256 wv = load_halves(w + i);
    for (int b = 0; b < 8; ++b) a[b] = _mm256_add_ps(a[b], _mm256_mul_ps(wv, _mm256_loadu_ps(x + b * x_stride + i)));
  }
  for (int b = 0; b < 8; ++b) out[b] = finish(a[b], tail_sum(w, x + b * x_stride, end, n));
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

inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Eight bytes (unsigned) scaled and shifted: scale * q - offset, to halves.
inline void store_u8x8(uint16_t* out, __m128i bytes, __m256 scale, __m256 offset) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  const __m256 y = _mm256_sub_ps(_mm256_mul_ps(scale, q), offset);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvtps_ph(y, _MM_FROUND_TO_NEAREST_INT));
}

// Eight signed bytes times scale, to halves.
inline void store_i8x8(uint16_t* out, __m128i bytes, __m256 scale) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_cvtps_ph(_mm256_mul_ps(scale, q), _MM_FROUND_TO_NEAREST_INT));
}

void q4_k_to_half(const uint8_t* b, uint16_t* y) {
  const float d = half_to_float(load_u16(b));
  const float dmin = half_to_float(load_u16(b + 2));
  const uint8_t* scales = b + 4;
  const uint8_t* qs = b + 16;
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  for (int k = 0; k < 4; ++k) {
    uint8_t sc, m;
    q4k_scale_min(2 * k, scales, &sc, &m);
    const __m256 d1 = _mm256_set1_ps(d * static_cast<float>(sc));
    const __m256 m1 = _mm256_set1_ps(dmin * static_cast<float>(m));
    q4k_scale_min(2 * k + 1, scales, &sc, &m);
    const __m256 d2 = _mm256_set1_ps(d * static_cast<float>(sc));
    const __m256 m2 = _mm256_set1_ps(dmin * static_cast<float>(m));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs));
    const __m256i lo = _mm256_and_si256(v, low_mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
    const __m128i lo0 = _mm256_castsi256_si128(lo), lo1 = _mm256_extracti128_si256(lo, 1);
    const __m128i hi0 = _mm256_castsi256_si128(hi), hi1 = _mm256_extracti128_si256(hi, 1);
    store_u8x8(y + 0, lo0, d1, m1);
    store_u8x8(y + 8, _mm_srli_si128(lo0, 8), d1, m1);
    store_u8x8(y + 16, lo1, d1, m1);
    store_u8x8(y + 24, _mm_srli_si128(lo1, 8), d1, m1);
    store_u8x8(y + 32, hi0, d2, m2);
    store_u8x8(y + 40, _mm_srli_si128(hi0, 8), d2, m2);
    store_u8x8(y + 48, hi1, d2, m2);
    store_u8x8(y + 56, _mm_srli_si128(hi1, 8), d2, m2);
    y += 64;
    qs += 32;
  }
}

// 32 values (bytes) of one Q6_K quarter with scales s[0] (first 16) and s[1].
inline void store_q6_quarter(uint16_t* y, __m256i q, float d, const int8_t* s) {
  const __m256 s0 = _mm256_set1_ps(d * static_cast<float>(s[0]));
  const __m256 s1 = _mm256_set1_ps(d * static_cast<float>(s[1]));
  const __m128i q0 = _mm256_castsi256_si128(q), q1 = _mm256_extracti128_si256(q, 1);
  store_i8x8(y + 0, q0, s0);
  store_i8x8(y + 8, _mm_srli_si128(q0, 8), s0);
  store_i8x8(y + 16, q1, s1);
  store_i8x8(y + 24, _mm_srli_si128(q1, 8), s1);
}

void q6_k_to_half(const uint8_t* b, uint16_t* y) {
  const uint8_t* ql = b;
  const uint8_t* qh = b + 128;
  const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
  const float d = half_to_float(load_u16(b + 208));
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i m3 = _mm256_set1_epi8(3);
  const __m256i bias = _mm256_set1_epi8(32);
  for (int half = 0; half < 2; ++half) {
    const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
    const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh));
    const __m256i q1 = _mm256_or_si256(_mm256_and_si256(l0, m4),
                                       _mm256_slli_epi16(_mm256_and_si256(h, m3), 4));
    const __m256i q2 = _mm256_or_si256(
        _mm256_and_si256(l1, m4),
        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), m3), 4));
    const __m256i q3 = _mm256_or_si256(
        _mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), m3), 4));
    const __m256i q4 = _mm256_or_si256(
        _mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), m3), 4));
    store_q6_quarter(y + 0, _mm256_sub_epi8(q1, bias), d, sc + 0);
    store_q6_quarter(y + 32, _mm256_sub_epi8(q2, bias), d, sc + 2);
    store_q6_quarter(y + 64, _mm256_sub_epi8(q3, bias), d, sc + 4);
    store_q6_quarter(y + 96, _mm256_sub_epi8(q4, bias), d, sc + 6);
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

void row_to_half(uint32_t type, const uint8_t* row, uint16_t* out, int32_t n) {
  switch (type) {
    case kQ4_K:
      for (int32_t i = 0; i < n / 256; ++i) q4_k_to_half(row + 144 * i, out + 256 * i);
      return;
    case kQ6_K:
      for (int32_t i = 0; i < n / 256; ++i) q6_k_to_half(row + 210 * i, out + 256 * i);
      return;
    default:
      scalar_kernels().row_to_half(type, row, out, n);
      return;
  }
}

// acc += halves(scale * q - offset) * x for eight unsigned bytes q.
inline __m256 fused_u8x8(__m256 acc, __m128i bytes, __m256 scale, __m256 offset, const float* x) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  const __m256 y = _mm256_sub_ps(_mm256_mul_ps(scale, q), offset);
  const __m256 w = _mm256_cvtph_ps(_mm256_cvtps_ph(y, _MM_FROUND_TO_NEAREST_INT));
  return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(x)));
}

// acc += halves(scale * q) * x for eight signed bytes q.
inline __m256 fused_i8x8(__m256 acc, __m128i bytes, __m256 scale, const float* x) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
  const __m256 w = _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_mul_ps(scale, q), _MM_FROUND_TO_NEAREST_INT));
  return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(x)));
}

float dot_q4_k(const uint8_t* row, const float* x, int32_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const uint8_t* b = row + 144 * blk;
    const float d = half_to_float(load_u16(b));
    const float dmin = half_to_float(load_u16(b + 2));
    const uint8_t* scales = b + 4;
    const uint8_t* qs = b + 16;
    const float* xs = x + 256 * blk;
    for (int k = 0; k < 4; ++k) {
      uint8_t sc, m;
      q4k_scale_min(2 * k, scales, &sc, &m);
      const __m256 d1 = _mm256_set1_ps(d * static_cast<float>(sc));
      const __m256 m1 = _mm256_set1_ps(dmin * static_cast<float>(m));
      q4k_scale_min(2 * k + 1, scales, &sc, &m);
      const __m256 d2 = _mm256_set1_ps(d * static_cast<float>(sc));
      const __m256 m2 = _mm256_set1_ps(dmin * static_cast<float>(m));
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs));
      const __m256i lo = _mm256_and_si256(v, low_mask);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
      const __m128i lo0 = _mm256_castsi256_si128(lo), lo1 = _mm256_extracti128_si256(lo, 1);
      const __m128i hi0 = _mm256_castsi256_si128(hi), hi1 = _mm256_extracti128_si256(hi, 1);
      acc = fused_u8x8(acc, lo0, d1, m1, xs + 0);
      acc = fused_u8x8(acc, _mm_srli_si128(lo0, 8), d1, m1, xs + 8);
      acc = fused_u8x8(acc, lo1, d1, m1, xs + 16);
      acc = fused_u8x8(acc, _mm_srli_si128(lo1, 8), d1, m1, xs + 24);
      acc = fused_u8x8(acc, hi0, d2, m2, xs + 32);
      acc = fused_u8x8(acc, _mm_srli_si128(hi0, 8), d2, m2, xs + 40);
      acc = fused_u8x8(acc, hi1, d2, m2, xs + 48);
      acc = fused_u8x8(acc, _mm_srli_si128(hi1, 8), d2, m2, xs + 56);
      xs += 64;
      qs += 32;
    }
  }
  return finish(acc, 0.0f);
}

inline __m256 fused_q6_quarter(__m256 acc, __m256i q, float d, const int8_t* s, const float* x) {
  const __m256 s0 = _mm256_set1_ps(d * static_cast<float>(s[0]));
  const __m256 s1 = _mm256_set1_ps(d * static_cast<float>(s[1]));
  const __m128i q0 = _mm256_castsi256_si128(q), q1 = _mm256_extracti128_si256(q, 1);
  acc = fused_i8x8(acc, q0, s0, x + 0);
  acc = fused_i8x8(acc, _mm_srli_si128(q0, 8), s0, x + 8);
  acc = fused_i8x8(acc, q1, s1, x + 16);
  return fused_i8x8(acc, _mm_srli_si128(q1, 8), s1, x + 24);
}

float dot_q6_k(const uint8_t* row, const float* x, int32_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i m3 = _mm256_set1_epi8(3);
  const __m256i bias = _mm256_set1_epi8(32);
  for (int32_t blk = 0; blk < n / 256; ++blk) {
    const uint8_t* b = row + 210 * blk;
    const uint8_t* ql = b;
    const uint8_t* qh = b + 128;
    const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
    const float d = half_to_float(load_u16(b + 208));
    const float* xs = x + 256 * blk;
    for (int half = 0; half < 2; ++half) {
      const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
      const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh));
      const __m256i q1 = _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(h, m3), 4));
      const __m256i q2 = _mm256_or_si256(_mm256_and_si256(l1, m4),
                                         _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), m3), 4));
      const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
                                         _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), m3), 4));
      const __m256i q4 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                                         _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), m3), 4));
      acc = fused_q6_quarter(acc, _mm256_sub_epi8(q1, bias), d, sc + 0, xs + 0);
      acc = fused_q6_quarter(acc, _mm256_sub_epi8(q2, bias), d, sc + 2, xs + 32);
      acc = fused_q6_quarter(acc, _mm256_sub_epi8(q3, bias), d, sc + 4, xs + 64);
      acc = fused_q6_quarter(acc, _mm256_sub_epi8(q4, bias), d, sc + 6, xs + 96);
      xs += 128;
      ql += 64;
      qh += 32;
      sc += 8;
    }
  }
  return finish(acc, 0.0f);
}

float dot_raw(uint32_t type, const uint8_t* row, const float* x, int32_t n) {
  switch (type) {
    case kQ4_K: return dot_q4_k(row, x, n);
    case kQ6_K: return dot_q6_k(row, x, n);
    default: {
      thread_local std::vector<uint16_t> halves;
      if (halves.size() < static_cast<std::size_t>(n)) halves.resize(n);
      row_to_half(type, row, halves.data(), n);
      return dot_half(halves.data(), x, n);
    }
  }
}

}  // namespace

const Kernels& avx2_kernel_set() {
  static const Kernels set{"avx2", dot_half, dot_half_rows4, dot_half_vecs4, dot_half_vecs8, dot_f32, row_to_half, dot_raw};
  return set;
}

}  // namespace mrm
