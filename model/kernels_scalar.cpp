/*
 * Implements the kernel set in portable C++ and hands it out as one table of function pointers.
 * The row dot products spread the elements over eight running sums, element i going to sum i mod
 * 8, and leave the final additions to reduce_lanes. Raw rows are dequantised and then rounded to
 * halves before use, so they follow the same arithmetic as rows already stored as halves. Their
 * scratch buffers are per thread and never shrink, which lets several threads run these kernels at
 * once without allocating for each row.
 */
#include <vector>

#include "model/kernels.h"
#include "model/quant.h"

namespace mb::model {
namespace {

// With n = 19, two groups put elements 0..15 into the lanes and elements 16..18 go to tail. Float
// addition is not associative, so another grouping would change the low bits of the result.
float dot_half(const uint16_t* w, const float* x, int32_t n) {
  const float* table = half_table();
  float lanes[8] = {};
  const int32_t groups = n / 8;
  for (int32_t g = 0; g < groups; ++g) {
    for (int j = 0; j < 8; ++j) lanes[j] = lanes[j] + table[w[8 * g + j]] * x[8 * g + j];
  }
  float tail = 0.0f;
  for (int32_t i = groups * 8; i < n; ++i) tail = tail + table[w[i]] * x[i];
  return reduce_lanes(tail, lanes);
}

void dot_half_rows4(const uint16_t* w, std::size_t stride, const float* x, int32_t n, float* out) {
  for (int r = 0; r < 4; ++r) out[r] = dot_half(w + r * stride, x, n);
}

// Adds to lanes without clearing or reducing them, so they must hold the starting sums on entry.
// Row r and vector b own eight floats from (r * batch + b) * 8: with batch 3, row 1 and vector 2
// start at 40. cols must be a multiple of 8, or the inner loop reads past it.
void dot_tile(const float* w, std::size_t w_stride, int32_t rows, const float* x, std::size_t x_stride,
              int32_t batch, int32_t cols, float* lanes) {
  for (int32_t r = 0; r < rows; ++r) {
    const float* wr = w + r * w_stride;
    for (int32_t b = 0; b < batch; ++b) {
      float* l = lanes + (static_cast<std::size_t>(r) * batch + b) * 8;
      const float* xb = x + b * x_stride;
      for (int32_t i = 0; i < cols; i += 8) {
        for (int j = 0; j < 8; ++j) l[j] = l[j] + wr[i + j] * xb[i + j];
      }
    }
  }
}

void widen(const uint16_t* h, float* out, int32_t n) {
  const float* table = half_table();
  for (int32_t i = 0; i < n; ++i) out[i] = table[h[i]];
}

float dot_f32(const float* a, const float* b, int32_t n) {
  float lanes[8] = {};
  const int32_t groups = n / 8;
  for (int32_t g = 0; g < groups; ++g) {
    for (int j = 0; j < 8; ++j) lanes[j] = lanes[j] + a[8 * g + j] * b[8 * g + j];
  }
  float tail = 0.0f;
  for (int32_t i = groups * 8; i < n; ++i) tail = tail + a[i] * b[i];
  return reduce_lanes(tail, lanes);
}

void row_to_half(uint32_t type, const uint8_t* row, uint16_t* out, int32_t n) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < static_cast<std::size_t>(n)) scratch.resize(n);
  dequantize(type, row, scratch.data(), n);
  for (int32_t i = 0; i < n; ++i) out[i] = float_to_half(scratch[i]);
}

void row_to_float(uint32_t type, const uint8_t* row, float* out, int32_t n) {
  const float* table = half_table();
  dequantize(type, row, out, n);
  // Going through a half and back drops the bits a half cannot hold, so the floats equal what
  // widen gives for the output of row_to_half.
  for (int32_t i = 0; i < n; ++i) out[i] = table[float_to_half(out[i])];
}

float dot_raw(uint32_t type, const uint8_t* row, const float* x, int32_t n) {
  // Separate from the float scratch in row_to_half, which is in use during the same call.
  thread_local std::vector<uint16_t> halves;
  if (halves.size() < static_cast<std::size_t>(n)) halves.resize(n);
  row_to_half(type, row, halves.data(), n);
  return dot_half(halves.data(), x, n);
}

void dot_raw_rows4(uint32_t type, const uint8_t* row, std::size_t row_bytes, const float* x, int32_t n,
                   float* out) {
  for (int r = 0; r < 4; ++r) out[r] = dot_raw(type, row + r * row_bytes, x, n);
}

}  // namespace

const Kernels& scalar_kernels() {
  static const Kernels set{"scalar", dot_half, dot_half_rows4, dot_tile, widen, dot_f32, row_to_half, row_to_float,
                           dot_raw, dot_raw_rows4};
  return set;
}

}  // namespace mb::model
