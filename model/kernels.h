// The arithmetic kernels of the forward pass, one set per instruction level,
// all with the same fixed order of additions and no fused multiply-add, so
// every set gives bit-identical results.
//
// Order of a dot product of length n: for each complete group g of 8
// elements, L[j] += w[8g+j]*x[8g+j] and H[j] += w[8g+4+j]*x[8g+4+j]
// (j = 0..3); the n % 8 remaining products are summed one after another
// into `tail`; the result is (((((((tail+L0)+L1)+L2)+L3)+H0)+H1)+H2)+H3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mb::model {

struct Kernels {
  const char* name;
  // One row of halves against a float vector.
  float (*dot_half)(const uint16_t* w, const float* x, int32_t n);
  // Four rows (w, w + stride, ...) against one vector.
  void (*dot_half_rows4)(const uint16_t* w, std::size_t stride, const float* x, int32_t n,
                         float* out);
  // Continues the eight lane sums of rows x vectors over `cols` columns (a
  // multiple of 8) of weights already widened to floats: the sums of row r
  // and vector b are lanes[(r * batch + b) * 8 ..], L in 0-3 and H in 4-7.
  // Splitting the columns into consecutive ranges keeps every sum in the
  // fixed order.
  void (*dot_tile)(const float* w, std::size_t w_stride, int32_t rows, const float* x, std::size_t x_stride,
                   int32_t batch, int32_t cols, float* lanes);
  // Halves to floats; exact, so a product over widened weights has the bits
  // of the one over the halves.
  void (*widen)(const uint16_t* h, float* out, int32_t n);
  float (*dot_f32)(const float* a, const float* b, int32_t n);
  // One row of a raw tensor (n elements, whole blocks) to halves, exactly as
  // dequantize() followed by float_to_half().
  void (*row_to_half)(uint32_t type, const uint8_t* row, uint16_t* out, int32_t n);
  // widen(row_to_half(row)) in one pass: the same floats, without storing
  // the halves.
  void (*row_to_float)(uint32_t type, const uint8_t* row, float* out, int32_t n);
  // dot_half of row_to_half(row) and x, without storing the halves.
  float (*dot_raw)(uint32_t type, const uint8_t* row, const float* x, int32_t n);
  // dot_raw of four rows (row, row + row_bytes, ...) against one vector.
  void (*dot_raw_rows4)(uint32_t type, const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n,
                        float* out);
};

const Kernels& scalar_kernels();
// Null when the processor lacks AVX2 or F16C.
const Kernels* avx2_kernels();
// Null when the processor lacks AVX-512 F, BW, VL, DQ or VBMI, or AVX2.
const Kernels* avx512_kernels();
// The set in use: the best the processor runs, unless replaced.
const Kernels& kernels();
void use_kernels(const Kernels& set);

// Sums in the fixed order above from finished partial sums.
inline float reduce_lanes(float tail, const float* lanes) {
  float r = tail;
  for (int j = 0; j < 8; ++j) r = r + lanes[j];
  return r;
}

}  // namespace mb::model
