// The forward pass: kernels, the fan-out, a float64 reference of the
// decoder, and the equivalence of every path that must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "model/kernels.h"
#include "model/quant.h"
#include "tests/model/support.h"

namespace mb::model {
namespace {

using test::Scratch;

// Restores the kernel set a test replaced.
class KernelScope {
 public:
  // The initialiser saves the current set before the body replaces it. Only its address is kept,
  // so that set must outlive the scope.
  explicit KernelScope(const model::Kernels& set) : saved_(&model::kernels()) { model::use_kernels(set); }
  ~KernelScope() { model::use_kernels(*saved_); }
  KernelScope(const KernelScope&) = delete;
  KernelScope& operator=(const KernelScope&) = delete;

 private:
  const model::Kernels* saved_;
};

std::vector<uint16_t> random_halves(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<uint16_t> w(n);
  for (auto& h : w) h = model::float_to_half(u(rng));
  return w;
}

std::vector<float> random_floats(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = u(rng);
  return x;
}

// Comparing bit patterns is stricter than ==: 0.0f and -0.0f differ here although they are equal
// as floats.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Rebuilds the sum by hand: eight lanes take the whole groups of eight columns, a separate tail
// takes the rest. For n = 21 the lanes cover columns 0 to 15 and the tail 16 to 20; for n = 7 the
// lanes stay zero and the tail is the whole sum.
TEST(ModelKernels, ScalarDotFollowsTheFixedOrder) {
  std::mt19937 rng(1);
  for (int32_t n : {1, 7, 8, 9, 16, 21}) {
    const auto w = random_halves(rng, n);
    const auto x = random_floats(rng, n);
    float lanes[8] = {};
    const int32_t groups = n / 8;
    for (int32_t g = 0; g < groups; ++g)
      for (int j = 0; j < 8; ++j) lanes[j] += model::half_to_float(w[8 * g + j]) * x[8 * g + j];
    float tail = 0;
    for (int32_t i = groups * 8; i < n; ++i) tail += model::half_to_float(w[i]) * x[i];
    // Float addition is not associative, so the fold has to start at the tail and add the lanes in
    // index order; another grouping could round to different bits.
    const float expected = ((((((((tail + lanes[0]) + lanes[1]) + lanes[2]) + lanes[3]) + lanes[4]) + lanes[5]) +
                             lanes[6]) + lanes[7]);
    EXPECT_EQ(bits(model::scalar_kernels().dot_half(w.data(), x.data(), n)), bits(expected)) << n;
  }
}

// Each faster set gives the scalar set's bits.
class KernelSet : public testing::TestWithParam<test::KernelSet> {};

INSTANTIATE_TEST_SUITE_P(Model, KernelSet,
                         testing::ValuesIn(test::kernel_sets().begin() + 1, test::kernel_sets().end()),
                         test::kernel_set_name);

TEST_P(KernelSet, GivesTheScalarBits) {
  MB_SKIP_WITHOUT(GetParam());
  const model::Kernels* fast = GetParam().set;
  const model::Kernels& ref = model::scalar_kernels();
  std::mt19937 rng(2);
  // The lengths cover a tail alone (1, 3), whole groups alone (8, 16, 64, 1536) and both together:
  // 100 is twelve groups and 4 columns, 8963 is 1120 groups and 3.
  for (int32_t n : {1, 3, 8, 15, 16, 17, 64, 100, 1536, 8963}) {
    const auto w = random_halves(rng, 4 * static_cast<std::size_t>(n));
    const auto x = random_floats(rng, 8 * static_cast<std::size_t>(n));
    ASSERT_EQ(bits(fast->dot_half(w.data(), x.data(), n)), bits(ref.dot_half(w.data(), x.data(), n))) << n;
    ASSERT_EQ(bits(fast->dot_f32(x.data(), x.data() + n, n)), bits(ref.dot_f32(x.data(), x.data() + n, n))) << n;
    float a[4], b[4];
    fast->dot_half_rows4(w.data(), n, x.data(), n, a);
    ref.dot_half_rows4(w.data(), n, x.data(), n, b);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << n;
    // Rows against vectors, the columns in two ranges, each sum finished
    // with its tail: the bits of one dot product each. The shapes reach
    // every remainder of the register blocks.
    const int32_t end = n / 8 * 8, split = end / 16 * 8;
    for (auto [rows, batch] : {std::pair{4, 11}, std::pair{5, 7}, std::pair{2, 1}, std::pair{7, 3}, std::pair{8, 6},
                                 std::pair{9, 4}}) {
      // Eight lanes for each pair of row and vector. They must start at zero because dot_tile adds
      // to them: the second column range continues the sums of the first.
      std::vector<float> fast_lanes(rows * batch * 8, 0.0f), ref_lanes(fast_lanes.size(), 0.0f);
      const auto xs = random_floats(rng, batch * static_cast<std::size_t>(n));
      const auto wh = random_halves(rng, rows * static_cast<std::size_t>(n));
      std::vector<float> wide(wh.size()), ref_wide(wh.size());
      fast->widen(wh.data(), wide.data(), rows * n);
      ref.widen(wh.data(), ref_wide.data(), rows * n);
      ASSERT_EQ(wide, ref_wide) << n;
      for (auto [c0, c1] : {std::pair{0, split}, std::pair{split, end}}) {
        fast->dot_tile(wide.data() + c0, n, rows, xs.data() + c0, n, batch, c1 - c0, fast_lanes.data());
        ref.dot_tile(wide.data() + c0, n, rows, xs.data() + c0, n, batch, c1 - c0, ref_lanes.data());
      }
      ASSERT_EQ(fast_lanes, ref_lanes) << n << " " << rows << "x" << batch;
      for (int r = 0; r < rows; ++r) {
        for (int b = 0; b < batch; ++b) {
          // The tiles stop at end, so the remaining columns are summed here from the halves: for n
          // = 100, columns 96 to 99. reduce_lanes then folds the lanes onto this tail.
          float tail = 0.0f;
          for (int32_t i = end; i < n; ++i) tail = tail + model::half_to_float(wh[r * n + i]) * xs[b * n + i];
          // Pairs are laid out row by row: with batch = 7, row 2 and vector 3 form pair 17, so
          // their lanes start at float 136.
          const float tiled = model::reduce_lanes(tail, ref_lanes.data() + (r * batch + b) * 8);
          ASSERT_EQ(bits(tiled), bits(ref.dot_half(wh.data() + r * n, xs.data() + b * n, n))) << n;
        }
      }
    }
  }
}

TEST(ModelKernels, FannedOutProductEqualsTheSequentialOne) {
  std::mt19937 rng(3);
  const int32_t rows = 1003, cols = 300;  // above the fan-out size, rows not a multiple of 8
  const auto w = random_halves(rng, static_cast<std::size_t>(rows) * cols);
  const auto x = random_floats(rng, 4 * static_cast<std::size_t>(cols));
  model::Matrix m;
  m.half = w.data();
  m.rows = rows;
  m.cols = cols;
  std::vector<float> out(4 * static_cast<std::size_t>(rows));
  // Three vectors spaced cols apart go in, and the product of row r and vector b comes out at
  // out[b * rows + r]. However the rows are divided, each result must equal a plain dot product.
  model::matmul(m, x.data(), 3, cols, out.data(), rows);
  for (int b = 0; b < 3; ++b) {
    for (int32_t r = 0; r < rows; ++r) {
      const float one = model::kernels().dot_half(w.data() + static_cast<std::size_t>(r) * cols, x.data() + b * cols, cols);
      ASSERT_EQ(bits(out[b * rows + r]), bits(one)) << r;
    }
  }
  std::vector<float> single(rows);
  model::matvec(m, x.data(), single.data());
  for (int32_t r = 0; r < rows; ++r) ASSERT_EQ(bits(single[r]), bits(out[r]));
}

// A float64 implementation of the decoder over the model's halves.
class Reference {
 public:
  // Keeps a reference to the model, which must outlive this object and must have been loaded with
  // converted weights, because mul reads w.half.
  explicit Reference(const mrm_model& m) : m_(m), keys_(m.n_layer), values_(m.n_layer) {}

  // Runs one token through the layers and returns raw logits. Calls must follow the order of the
  // tokens: pos_ advances by one per call and the caches gain one entry per layer, so a new
  // sequence needs a new object.
  std::vector<double> step(int32_t token) {
    const int32_t ne = m_.n_embd, hd = m_.head_dim, kvd = m_.kv_dim;
    std::vector<float> row(ne);
    model::dequantize(m_.token_embd_type, m_.token_embd + token * m_.token_embd_row_bytes, row.data(), ne);
    std::vector<double> x(row.begin(), row.end());
    const int32_t p = pos_++;
    for (int32_t l = 0; l < m_.n_layer; ++l) {
      const model::Layer& L = m_.layers[l];
      auto xb = norm(x, L.attn_norm);
      auto q = mul(L.wq, xb, L.q_bias), k = mul(L.wk, xb, L.k_bias), v = mul(L.wv, xb, L.v_bias);
      // Queries and keys are rotated, values are not, so position affects the match scores alone.
      // Keys enter the cache already rotated for their own position and need no more work at later
      // steps.
      for (int32_t h = 0; h < m_.n_head; ++h) rotate(q.data() + h * hd, p);
      for (int32_t h = 0; h < m_.n_head_kv; ++h) rotate(k.data() + h * hd, p);
      keys_[l].push_back(k);
      values_[l].push_back(v);
      std::vector<double> att(ne, 0.0);
      for (int32_t h = 0; h < m_.n_head; ++h) {
        // Query heads share key/value heads in groups: with 4 heads and 2 key/value heads, heads 0
        // and 1 read number 0, heads 2 and 3 read number 1.
        const int32_t kh = h / (m_.n_head / m_.n_head_kv);
        std::vector<double> s(p + 1);
        double top = -INFINITY, sum = 0;
        for (int32_t t = 0; t <= p; ++t) {
          double d = 0;
          for (int32_t j = 0; j < hd; ++j) d += q[h * hd + j] * keys_[l][t][kh * hd + j];
          s[t] = d / std::sqrt(static_cast<double>(hd));
          top = std::max(top, s[t]);
        }
        // Subtracting the largest score makes the greatest exponent 0, so exp cannot overflow; the
        // common factor cancels in the division by sum.
        for (auto& e : s) sum += (e = std::exp(e - top));
        for (int32_t t = 0; t <= p; ++t)
          for (int32_t j = 0; j < hd; ++j) att[h * hd + j] += values_[l][t][kh * hd + j] * s[t] / sum;
      }
      auto o = mul(L.wo, att, {});
      for (int32_t i = 0; i < ne; ++i) x[i] += o[i];
      xb = norm(x, L.ffn_norm);
      auto g = mul(L.w_gate, xb, {}), u = mul(L.w_up, xb, {});
      // The gate is g times its sigmoid, times u: g = 0 gives 0, and g = 2 gives about 1.76 * u.
      for (std::size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
      auto d = mul(L.w_down, g, {});
      for (int32_t i = 0; i < ne; ++i) x[i] += d[i];
      (void)kvd;
    }
    return mul(m_.output, norm(x, m_.output_norm), {});
  }

 private:
  // Divides by the root of the mean square, then applies the gains g. For x = {3, 4} the mean
  // square is 12.5 and the scale about 0.283. A positive epsilon under the root keeps an all-zero
  // input from dividing by zero.
  std::vector<double> norm(const std::vector<double>& x, const std::vector<float>& g) const {
    double s = 0;
    for (double v : x) s += v * v;
    const double scale = 1.0 / std::sqrt(m_.rms_eps + s / x.size());
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * g[i];
    return y;
  }
  std::vector<double> mul(const model::Matrix& w, const std::vector<double>& x, const std::vector<float>& bias) const {
    std::vector<double> y(w.rows);
    for (int32_t r = 0; r < w.rows; ++r) {
      double d = 0;
      for (int32_t c = 0; c < w.cols; ++c) d += model::half_to_float(w.half[static_cast<std::size_t>(r) * w.cols + c]) * x[c];
      y[r] = d + (bias.empty() ? 0.0 : bias[r]);
    }
    return y;
  }
  // Pairs element j with j + d in the other half of the head, not with its neighbour, so the head
  // size must be even. With head_dim = 4 and a base of 10000 the angles are p and p / 100; at p =
  // 0 nothing turns.
  void rotate(double* head, int32_t p) const {
    const int32_t d = m_.head_dim / 2;
    for (int32_t j = 0; j < d; ++j) {
      const double angle = p * std::pow(static_cast<double>(m_.rope_base), -2.0 * j / m_.head_dim);
      const double a = head[j], b = head[j + d];
      head[j] = a * std::cos(angle) - b * std::sin(angle);
      head[j + d] = a * std::sin(angle) + b * std::cos(angle);
    }
  }

  const mrm_model& m_;
  int32_t pos_ = 0;
  std::vector<std::vector<std::vector<double>>> keys_, values_;
};

// Loads with conversion on, since Reference reads halves. Comparing after each token tests the
// cache at each length and names the token where a deviation starts; the bound leaves room for
// float32 rounding.
TEST(ModelForwardPass, AgreesWithAFloat64Reference) {
  Scratch s;
  auto model = test::load(s.write(gguf_synth::build_model({}), "tiny.gguf"), true);
  test::SessionPtr session(mrm_session_new(model.get(), 64));
  Reference ref(*model);
  const int32_t tokens[] = {5, 300, 17, 42, 42, 99, 250, 1, 360, 7, 8, 123};
  for (int32_t t : tokens) {
    ASSERT_EQ(mrm_session_feed(session.get(), &t, 1), 0);
    const auto expected = ref.step(t);
    const float* logits = mrm_session_logits(session.get());
    double worst = 0;
    for (int32_t i = 0; i < model->n_vocab; ++i) worst = std::max(worst, std::fabs(logits[i] - expected[i]));
    EXPECT_LT(worst, 2e-4) << "token " << t;
  }
}

// At position 0 there is one key, so its softmax weight is 1 whatever the score, and the head
// returns the value vector unchanged. The group of 2 makes sure that sharing is exercised: heads 0
// and 1 must read the same values.
TEST(ModelForwardPass, AttentionAtPositionZeroReturnsTheValuesOfItsGroup) {
  Scratch s;
  auto model = test::load(s.write(gguf_synth::build_model({}), "tiny.gguf"));
  test::SessionPtr session(mrm_session_new(model.get(), 16));
  const int32_t t = 77;
  ASSERT_EQ(mrm_session_feed(session.get(), &t, 1), 0);
  const int32_t hd = model->head_dim, group = model->n_head / model->n_head_kv;
  ASSERT_EQ(group, 2);
  for (int32_t h = 0; h < model->n_head; ++h) {
    for (int32_t j = 0; j < hd; ++j) {
      ASSERT_EQ(bits(session->attn_out[h * hd + j]), bits(session->v[(h / group) * hd + j])) << h;
    }
  }
}

TEST(ModelForwardPass, LeavesTheLogitsAloneWithoutTheFlag) {
  Scratch s;
  auto model = test::load(s.write(gguf_synth::build_model({}), "tiny.gguf"));
  test::SessionPtr session(mrm_session_new(model.get(), 16));
  const int32_t t = 3;
  ASSERT_EQ(mrm_session_feed(session.get(), &t, 1), 0);
  const std::vector<float> before(session->logits);
  // With the flag off the token still counts in the length, but the logits stay those of the first
  // token.
  model::step(*session, 4, false);
  EXPECT_EQ(session->logits, before);
  EXPECT_EQ(mrm_session_length(session.get()), 2);
}

struct Outcome {
  std::vector<float> logits;
  std::vector<float> keys;
};

// Feeds a prompt at once, then a few tokens one by one.
Outcome run_prompt(mrm_model* model, const std::vector<int32_t>& prompt, bool one_by_one) {
  test::SessionPtr session(mrm_session_new(model, 320));
  if (one_by_one) {
    for (int32_t t : prompt) EXPECT_EQ(mrm_session_feed(session.get(), &t, 1), 0);
  } else {
    EXPECT_EQ(mrm_session_feed(session.get(), prompt.data(), static_cast<int32_t>(prompt.size())), 0);
  }
  // These tokens run on top of the cached prompt, so a wrong entry left by the batch path can show
  // in the logits too.
  const int32_t next[] = {11, 12};
  for (int32_t t : next) EXPECT_EQ(mrm_session_feed(session.get(), &t, 1), 0);
  return {session->logits, session->key_cache};
}

std::vector<int32_t> prompt_ids(int n) {
  std::vector<int32_t> ids;
  // The ids stay below 370 and repeat after ten, because 10 * 37 = 370: 5, 42, 79 up to 338, then
  // 5 again.
  for (int i = 0; i < n; ++i) ids.push_back((i * 37 + 5) % 370);
  return ids;
}

TEST(ModelForwardPass, BatchedPromptGivesTheSameBitsAsSingleSteps) {
  Scratch s;
  auto model = test::load(s.write(gguf_synth::build_model({}), "tiny.gguf"));
  const auto prompt = prompt_ids(200);  // more than one batch
  const Outcome a = run_prompt(model.get(), prompt, false), b = run_prompt(model.get(), prompt, true);
  EXPECT_EQ(a.logits, b.logits);
  EXPECT_EQ(a.keys, b.keys);
}

// Widening quantised rows while the product runs gives the bits of the
// conversion at load, for every weight type and with every kernel set, and
// those of the scalar set.
class ForwardPassKernels : public testing::TestWithParam<test::KernelSet> {};

INSTANTIATE_TEST_SUITE_P(Model, ForwardPassKernels, testing::ValuesIn(test::kernel_sets()),
                         test::kernel_set_name);

TEST_P(ForwardPassKernels, OnTheFlyWeightsEqualConvertedWeights) {
  MB_SKIP_WITHOUT(GetParam());
  Scratch s;
  const uint32_t types[] = {gguf_synth::F32, gguf_synth::F16, gguf_synth::Q5_0, gguf_synth::Q8_0,
                            gguf_synth::Q4_K, gguf_synth::Q6_K};
  for (uint32_t type : types) {
    gguf_synth::ModelOptions options;
    options.weight_type = options.embd_type = options.output_type = type;
    // Types with blocks of 256 elements need row lengths that are multiples of 256, and n_embd and
    // n_ff are both row lengths.
    if (gguf_synth::block_elements(type) == 256) {
      options.n_embd = 256;
      options.n_ff = 512;
    }
    const std::string path = s.write(gguf_synth::build_model(options), std::string(gguf_synth::type_name(type)) + ".gguf");
    auto mapped = test::load(path, false);
    auto converted = test::load(path, true);
    // Confirms that the two loads take different paths; otherwise the comparison below could hold
    // trivially.
    ASSERT_EQ(mapped->layers[0].wq.half, nullptr);
    ASSERT_NE(converted->layers[0].wq.half, nullptr);
    const auto prompt = prompt_ids(20);
    std::vector<float> reference;
    {
      // The braces end this scope before the tested set is installed, so the two replacements do
      // not overlap.
      KernelScope scope(model::scalar_kernels());
      reference = run_prompt(converted.get(), prompt, false).logits;
    }
    KernelScope scope(*GetParam().set);
    const Outcome a = run_prompt(mapped.get(), prompt, false), b = run_prompt(converted.get(), prompt, false);
    ASSERT_EQ(a.logits, b.logits) << gguf_synth::type_name(type);
    ASSERT_EQ(a.logits, reference) << gguf_synth::type_name(type);
  }
}

}  // namespace
}  // namespace mb::model
