// Half precision and dequantisation.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <random>

#include "model/kernels.h"
#include "model/quant.h"
#include "tests/model/support.h"
#include "tools/gguf_synth/gguf_synth.h"

namespace mb::model {
namespace {

bool has_f16c() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("f16c");
}

__attribute__((target("f16c"))) float hw_half_to_float(uint16_t h) { return _cvtsh_ss(h); }

__attribute__((target("f16c"))) uint16_t hw_float_to_half(float f) {
  return static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT), 0));
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float float_of(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

bool is_nan_half(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }

TEST(ModelHalfPrecision, TableMatchesTheProcessorForAllPatterns) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C";
  const float* table = model::half_table();
  for (uint32_t h = 0; h < 65536; ++h) {
    if (is_nan_half(static_cast<uint16_t>(h))) {
      // The table keeps the payload and the sign.
      ASSERT_EQ(bits_of(table[h]), (h & 0x8000u) << 16 | 0x7F800000u | (h & 0x3FFu) << 13) << h;
      continue;
    }
    ASSERT_EQ(bits_of(table[h]), bits_of(hw_half_to_float(static_cast<uint16_t>(h)))) << h;
  }
}

TEST(ModelHalfPrecision, RoundsToNearestEvenLikeTheProcessor) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C";
  // Every 127th pattern of the whole range, plus every pattern of the
  // subnormal and overflow borders.
  auto check = [](uint32_t b) {
    const float f = float_of(b);
    const uint16_t ours = model::float_to_half(f);
    if (std::isnan(f)) {
      ASSERT_EQ(ours, (b >> 31) ? 0xFE00 : 0x7E00) << b;
    } else {
      ASSERT_EQ(ours, hw_float_to_half(f)) << std::hex << b;
    }
  };
  for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 127) check(static_cast<uint32_t>(b));
  for (uint32_t b = 0x32FFF000; b <= 0x38801000; ++b) {
    check(b);
    check(b | 0x80000000u);
  }
  for (uint32_t b = 0x477FE000; b <= 0x47801000; ++b) check(b);
}

TEST(ModelHalfPrecision, HandlesTheSpecialValues) {
  EXPECT_EQ(model::float_to_half(std::nanf("")), 0x7E00);
  EXPECT_EQ(model::float_to_half(-std::nanf("")), 0xFE00);
  EXPECT_EQ(model::float_to_half(65520.0f), 0x7C00);
  EXPECT_EQ(model::float_to_half(65504.0f), 0x7BFF);
  EXPECT_EQ(model::float_to_half(0x1p-25f), 0x0000);   // half the smallest subnormal
  EXPECT_EQ(model::float_to_half(-0x1p-25f), 0x8000);
  EXPECT_EQ(model::float_to_half(0x1.000002p-25f), 0x0001);
  EXPECT_EQ(model::float_to_half(0x1p-24f), 0x0001);
  EXPECT_EQ(model::float_to_half(-INFINITY), 0xFC00);
}

// Each layout decodes our writer's blocks back to within its resolution.
TEST(ModelDequantisation, RecoversQuantisedValues) {
  const struct {
    uint32_t type;
    float tolerance;  // relative to the block's largest magnitude
  } cases[] = {{gguf_synth::F16, 1e-3f}, {gguf_synth::Q8_0, 0.006f}, {gguf_synth::Q5_0, 0.07f},
               {gguf_synth::Q4_K, 0.08f}, {gguf_synth::Q6_K, 0.03f}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(1024), y(1024);
  for (const auto& c : cases) {
    for (auto& v : x) v = u(rng);
    const std::string blocks = gguf_synth::quantize(c.type, x.data(), x.size());
    ASSERT_EQ(blocks.size(), x.size() / gguf_synth::block_elements(c.type) * gguf_synth::block_bytes(c.type));
    model::dequantize(c.type, reinterpret_cast<const uint8_t*>(blocks.data()), y.data(), y.size());
    float worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
    EXPECT_LT(worst, c.tolerance) << gguf_synth::type_name(c.type);
  }
}

// The row conversions give the reference's halves bit for bit (and their
// floats, widened in one pass), and so do the fused widening dot products,
// with each kernel set.
class RowKernels : public testing::TestWithParam<test::KernelSet> {};

INSTANTIATE_TEST_SUITE_P(Model, RowKernels, testing::ValuesIn(test::kernel_sets()), test::kernel_set_name);

TEST_P(RowKernels, AgreeWithTheReference) {
  MB_SKIP_WITHOUT(GetParam());
  const model::Kernels* set = GetParam().set;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const uint32_t types[] = {gguf_synth::F32, gguf_synth::F16, gguf_synth::Q5_0, gguf_synth::Q8_0,
                            gguf_synth::Q4_K, gguf_synth::Q6_K};
  std::vector<float> x(2048), ref(2048), wide(2048);
  std::vector<uint16_t> a(2048), b(2048);
  for (uint32_t type : types) {
    for (int round = 0; round < 8; ++round) {
      for (auto& v : x) v = u(rng) * (round + 1);
      std::string blocks = gguf_synth::quantize(type, x.data(), x.size());
      // Random bytes everywhere but the scales, so every bit pattern of the
      // quants is exercised.
      if (type == gguf_synth::Q4_K || type == gguf_synth::Q6_K) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          const std::size_t in_block = i % gguf_synth::block_bytes(type);
          const bool scale = type == gguf_synth::Q4_K ? in_block < 4 : in_block >= 208;
          if (!scale) blocks[i] = static_cast<char>(rng());
        }
      }
      const auto* data = reinterpret_cast<const uint8_t*>(blocks.data());
      model::scalar_kernels().row_to_half(type, data, a.data(), 2048);
      model::dequantize(type, data, ref.data(), 2048);
      for (int i = 0; i < 2048; ++i) ASSERT_EQ(a[i], model::float_to_half(ref[i]));
      // Every kernel over these raw rows gives the reference's halves and the
      // bits of their products.
      auto check = [&](uint32_t raw_type, const uint8_t* raw, std::size_t row_bytes, const char* name) {
        set->row_to_half(raw_type, raw, b.data(), 2048);
        ASSERT_EQ(a, b) << name;
        // Widened in one pass: the floats of those halves.
        set->row_to_float(raw_type, raw, wide.data(), 2048);
        for (int i = 0; i < 2048; ++i) ASSERT_EQ(std::memcmp(&wide[i], &model::half_table()[a[i]], 4), 0) << name << " " << i;
        const float via_halves = model::scalar_kernels().dot_half(a.data(), x.data(), 2048);
        const float fused = set->dot_raw(raw_type, raw, x.data(), 2048);
        ASSERT_EQ(std::memcmp(&via_halves, &fused, 4), 0) << name;
        // Four rows at once: the same bits per row (rows of 512 elements,
        // so each has its own blocks and scales).
        float four[4];
        set->dot_raw_rows4(raw_type, raw, row_bytes, x.data(), 512, four);
        for (int r = 0; r < 4; ++r) {
          const float one = model::scalar_kernels().dot_half(a.data() + 512 * r, x.data(), 512);
          ASSERT_EQ(std::memcmp(&one, &four[r], 4), 0) << name << " row " << r;
        }
      };
      check(type, data, blocks.size() / 4, gguf_synth::type_name(type));
    }
  }
}

}  // namespace
}  // namespace mb::model
