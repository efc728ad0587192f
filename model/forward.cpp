// The Qwen2 decoder step in single precision with a fixed order of additions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "model/internal.h"
#include "model/kernels.h"
#include "model/pool.h"
#include "model/quant.h"

namespace mb::model {
namespace {

// Products with at least this many weights fan out over the pool; smaller
// ones finish on one thread before the pool could be woken.
constexpr std::size_t kFanOutWeights = 262144;
// A batch goes through panels of rows, and each panel column range by
// column range in strips: a strip's range is widened to floats once and
// then multiplied with every token, so the widened weights stay in the
// first-level cache and the batch's slice of inputs in the second.
constexpr int32_t kPanelRows = 24;
constexpr int32_t kStripRows = 6;
constexpr int32_t kStripCols = 512;
// The most blocks a batch's product fans out into.
constexpr int kBatchFanOutBlocks = 128;
// Column ranges start on a block boundary of every quantised type.
static_assert(kStripCols % 256 == 0);

struct MatmulJob {
  const Matrix* m;
  const float* x;
  int32_t batch;
  std::size_t x_stride;
  float* out;
  std::size_t out_stride;
  int blocks;  // of the fan-out
};

// Start of column c0 of raw row r, a block boundary of the row's type.
const uint8_t* raw_at(const Matrix& m, int32_t r, int32_t c0) {
  const TypeInfo* info = type_info(m.type);
  return m.raw + static_cast<std::size_t>(r) * m.row_bytes + c0 / info->block * info->bytes;
}

// Halves of columns [c0, c0 + cols) of raw row r, both whole blocks of the
// row's type.
void raw_to_half(const Kernels& k, const Matrix& m, int32_t r, int32_t c0, int32_t cols, uint16_t* out) {
  k.row_to_half(m.type, raw_at(m, r, c0), out, cols);
}

// The same widened to floats, in one pass.
void raw_to_float(const Kernels& k, const Matrix& m, int32_t r, int32_t c0, int32_t cols, float* out) {
  k.row_to_float(m.type, raw_at(m, r, c0), out, cols);
}

// Asks for columns [c0, c0 + cols) of rows [r0, r1), raw or halves, to be
// fetched while the current strip is multiplied: without it, widening a
// strip of raw rows waited on memory for about as long as it computed.
void prefetch_strip(const Matrix& m, int32_t r0, int32_t r1, int32_t c0, int32_t cols) {
  for (int32_t r = r0; r < r1; ++r) {
    std::size_t bytes;
    const char* p;
    if (m.half == nullptr) {
      const TypeInfo* info = type_info(m.type);
      p = reinterpret_cast<const char*>(raw_at(m, r, c0));
      bytes = static_cast<std::size_t>(cols) / info->block * info->bytes;
    } else {
      p = reinterpret_cast<const char*>(m.half + static_cast<std::size_t>(r) * m.cols + c0);
      bytes = 2 * static_cast<std::size_t>(cols);
    }
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at, 0, 3);
  }
}

// Rows [r0, r1) of one product.
void matmul_rows(const MatmulJob& job, int32_t r0, int32_t r1) {
  const Kernels& k = kernels();
  const Matrix& m = *job.m;
  const int32_t n = m.cols;
  const std::size_t stride = static_cast<std::size_t>(n);
  const bool mapped = m.half == nullptr;
  if (mapped && job.batch == 1) {
    // One pass over the quantised row, widened on the way.
    int32_t r = r0;
    for (; r + 4 <= r1; r += 4) {
      k.dot_raw_rows4(m.type, m.raw + static_cast<std::size_t>(r) * m.row_bytes, m.row_bytes, job.x, n, job.out + r);
    }
    for (; r < r1; ++r) job.out[r] = k.dot_raw(m.type, m.raw + static_cast<std::size_t>(r) * m.row_bytes, job.x, n);
    return;
  }
  if (job.batch == 1) {
    for (int32_t r = r0; r + 4 <= r1; r += 4) {
      float out[4];
      k.dot_half_rows4(m.half + static_cast<std::size_t>(r) * stride, stride, job.x, n, out);
      for (int i = 0; i < 4; ++i) job.out[r + i] = out[i];
    }
    for (int32_t r = r0 + (r1 - r0) / 4 * 4; r < r1; ++r) {
      job.out[r] = k.dot_half(m.half + static_cast<std::size_t>(r) * stride, job.x, n);
    }
    return;
  }
  // A batch: panel by panel of rows. Within a panel, column range by column
  // range, so the batch's slice of inputs is fetched once per panel; within
  // a range, strip by strip, each widened to floats once and multiplied with
  // every token. Each sum continues across the ranges in order.
  thread_local std::vector<uint16_t> halves;
  thread_local std::vector<float> strip;
  thread_local std::vector<float> lanes;
  const float* table = half_table();
  const int32_t end = n / 8 * 8;
  const std::size_t lane_rows = static_cast<std::size_t>(job.batch) * 8;
  strip.resize(static_cast<std::size_t>(kStripRows) * kStripCols);
  halves.resize(static_cast<std::size_t>(n - end));
  // Halves of columns [c0, c0 + cols) of row r.
  auto row_halves = [&](int32_t r, int32_t c0, int32_t cols, uint16_t* scratch) -> const uint16_t* {
    if (!mapped) return m.half + static_cast<std::size_t>(r) * stride + c0;
    raw_to_half(k, m, r, c0, cols, scratch);
    return scratch;
  };
  // The results of rows [p0 + first, p0 + last) of a panel from their sums.
  auto finish = [&](int32_t p0, int32_t first, int32_t last) {
    if (end == n) {
      // Token by token, so each token's results of these rows share a line.
      for (int32_t b = 0; b < job.batch; ++b) {
        float* out = job.out + b * job.out_stride + p0;
        for (int32_t r = first; r < last; ++r) out[r] = reduce_lanes(0.0f, lanes.data() + r * lane_rows + b * 8);
      }
      return;
    }
    // Here the rows have a tail of n % 8 columns beyond the whole groups.
    for (int32_t r = first; r < last; ++r) {
      const uint16_t* tail_halves = row_halves(p0 + r, end, n - end, halves.data());
      for (int32_t b = 0; b < job.batch; ++b) {
        const float* xb = job.x + b * job.x_stride + end;
        float tail = 0.0f;
        for (int32_t i = 0; i < n - end; ++i) tail = tail + table[tail_halves[i]] * xb[i];
        job.out[b * job.out_stride + p0 + r] = reduce_lanes(tail, lanes.data() + r * lane_rows + b * 8);
      }
    }
  };
  for (int32_t p0 = r0; p0 < r1; p0 += kPanelRows) {
    const int32_t rows = std::min(kPanelRows, r1 - p0);
    lanes.assign(static_cast<std::size_t>(rows) * lane_rows, 0.0f);
    for (int32_t c0 = 0; c0 < end; c0 += kStripCols) {
      const int32_t cols = std::min(end - c0, kStripCols);
      for (int32_t s0 = 0; s0 < rows; s0 += kStripRows) {
        const int32_t strip_rows = std::min(kStripRows, rows - s0);
        for (int32_t r = 0; r < strip_rows; ++r) {
          float* out = strip.data() + static_cast<std::size_t>(r) * kStripCols;
          if (mapped) {
            raw_to_float(k, m, p0 + s0 + r, c0, cols, out);
          } else {
            k.widen(m.half + static_cast<std::size_t>(p0 + s0 + r) * stride + c0, out, cols);
          }
        }
        // The strip that follows: the next rows of this range, else the
        // panel's first rows in the next range, else the next panel's.
        if (s0 + strip_rows < rows) {
          prefetch_strip(m, p0 + s0 + strip_rows, p0 + std::min(rows, s0 + 2 * strip_rows), c0, cols);
        } else if (c0 + cols < end) {
          prefetch_strip(m, p0, p0 + std::min(rows, kStripRows), c0 + cols, std::min(end - c0 - cols, kStripCols));
        } else if (p0 + rows < r1) {
          prefetch_strip(m, p0 + rows, std::min(r1, p0 + rows + kStripRows), 0, std::min(end, kStripCols));
        }
        k.dot_tile(strip.data(), kStripCols, strip_rows, job.x + c0, job.x_stride, job.batch, cols,
                   lanes.data() + s0 * lane_rows);
        // After the last range, the strip's sums are finished while they
        // are still in the first-level cache.
        if (c0 + cols == end) finish(p0, s0, s0 + strip_rows);
      }
    }
    if (end == 0) finish(p0, 0, rows);
  }
}

void matmul_block(void* context, int block) {
  const auto& job = *static_cast<const MatmulJob*>(context);
  const int32_t rows = job.m->rows;
  // Whole groups of four rows per block.
  const int32_t per = (rows + 4 * job.blocks - 1) / (4 * job.blocks) * 4;
  const int32_t r0 = std::min(rows, block * per);
  const int32_t r1 = std::min(rows, r0 + per);
  matmul_rows(job, r0, r1);
}

// fn(i) for i in [0, count), spread over the pool; each i runs once, on one
// thread, so the results do not depend on the spread.
template <typename Fn>
void parallel_for(int32_t count, Fn&& fn) {
  struct Context {
    Fn* fn;
    int32_t count;
    int blocks;
  };
  // One block per item, up to as many blocks as a batch's products: a
  // prompt's many items (tokens and heads, ranges) then spread finely
  // enough that the threads finish closer together.
  Context context{&fn, count, std::clamp(count, 1, kBatchFanOutBlocks)};
  run_blocks(
      [](void* c, int block) {
        const auto& job = *static_cast<const Context*>(c);
        const int32_t per = (job.count + job.blocks - 1) / job.blocks;
        const int32_t i0 = std::min(job.count, block * per);
        const int32_t i1 = std::min(job.count, i0 + per);
        for (int32_t i = i0; i < i1; ++i) (*job.fn)(i);
      },
      &context, context.blocks);
}

void rms_norm(const float* x, const float* g, float* y, int32_t n, float eps) {
  const float s = kernels().dot_f32(x, x, n);
  const float scale = 1.0f / std::sqrt(eps + s / static_cast<float>(n));
  for (int32_t i = 0; i < n; ++i) y[i] = (x[i] * scale) * g[i];
}

void add_into(float* x, const float* y, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = x[i] + y[i];
}

// gate[i] = SiLU(gate[i]) x up[i], in ranges over the pool.
void silu_gate(float* gate, const float* up, int32_t n) {
  // Elements per work item: enough to outweigh handing the item out.
  constexpr int32_t kRange = 1024;
  parallel_for((n + kRange - 1) / kRange, [&](int32_t range) {
    const int32_t end = std::min(n, (range + 1) * kRange);
    for (int32_t i = range * kRange; i < end; ++i) {
      const float g = gate[i];
      gate[i] = (g / (std::exp(-g) + 1.0f)) * up[i];
    }
  });
}

// Cosine and sine pairs of position p.
void rope_table(const mrm_model& m, int32_t p, float* rope) {
  for (int32_t i = 0; i < m.head_dim / 2; ++i) {
    const float exponent = static_cast<float>(i * -2) / static_cast<float>(m.head_dim);
    const float angle = static_cast<float>(p) * std::pow(m.rope_base, exponent);
    rope[2 * i] = std::cos(angle);
    rope[2 * i + 1] = std::sin(angle);
  }
}

void rotate(float* head, const float* rope, int32_t head_dim) {
  const int32_t d = head_dim / 2;
  for (int32_t j = 0; j < d; ++j) {
    const float c = rope[2 * j], s = rope[2 * j + 1];
    const float a = head[j], b = head[j + d];
    head[j] = a * c - b * s;
    head[j + d] = a * s + c * b;
  }
}

// Attention of query head h of q at position p of layer l into out, with
// room for p + 1 scores.
void attend_head(const mrm_session& s, int32_t l, int32_t p, int32_t h, const float* q, float* out,
                 float* scores) {
  const mrm_model& m = *s.model;
  const Kernels& k = kernels();
  const int32_t hd = m.head_dim;
  const int32_t kh = h / (m.n_head / m.n_head_kv);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const std::size_t layer_base = static_cast<std::size_t>(l) * s.capacity;
  const float* qh = q + static_cast<std::size_t>(h) * hd;
  float best = 0.0f;
  for (int32_t t = 0; t <= p; ++t) {
    const float* key = s.key_cache.data() + (layer_base + t) * m.kv_dim + kh * hd;
    const float score = k.dot_f32(qh, key, hd) * scale;
    scores[t] = score;
    if (t == 0 || score > best) best = score;
  }
  float sum = 0.0f;
  for (int32_t t = 0; t <= p; ++t) {
    scores[t] = std::exp(scores[t] - best);
    sum = sum + scores[t];
  }
  float* oh = out + static_cast<std::size_t>(h) * hd;
  std::fill(oh, oh + hd, 0.0f);
  for (int32_t t = 0; t <= p; ++t) {
    const float* value = s.value_cache.data() + (layer_base + t) * m.kv_dim + kh * hd;
    const float w = scores[t] / sum;
    for (int32_t j = 0; j < hd; ++j) oh[j] = oh[j] + value[j] * w;
  }
}

// Attention of every head of the nb tokens at positions p0.. of layer l,
// one (token, head) pair per work item.
void attend(mrm_session& s, int32_t l, int32_t p0, int32_t nb) {
  const mrm_model& m = *s.model;
  const int32_t ne = m.n_embd;
  parallel_for(nb * m.n_head, [&](int32_t i) {
    const int32_t b = i / m.n_head, h = i % m.n_head;
    thread_local std::vector<float> scores;
    if (scores.size() < static_cast<std::size_t>(s.capacity)) scores.resize(s.capacity);
    attend_head(s, l, p0 + b, h, s.q.data() + b * ne, s.attn_out.data() + b * ne, scores.data());
  });
}

// Up to s.batch tokens at positions length.. in one pass over the weights.
void run_batch(mrm_session& s, const int32_t* tokens, int32_t nb, bool want_logits) {
  const mrm_model& m = *s.model;
  const int32_t ne = m.n_embd, kvd = m.kv_dim, nff = m.n_ff, hd = m.head_dim;
  const int32_t p0 = s.length;
  float* x = s.x.data();
  float* xb = s.xb.data();
  for (int32_t b = 0; b < nb; ++b) {
    dequantize(m.token_embd_type, m.token_embd + static_cast<std::size_t>(tokens[b]) * m.token_embd_row_bytes,
               x + static_cast<std::size_t>(b) * ne, ne);
    rope_table(m, p0 + b, s.rope.data() + static_cast<std::size_t>(b) * hd);
  }
  for (int32_t l = 0; l < m.n_layer; ++l) {
    const Layer& L = m.layers[l];
    for (int32_t b = 0; b < nb; ++b) rms_norm(x + b * ne, L.attn_norm.data(), xb + b * ne, ne, m.rms_eps);
    matmul(L.wq, xb, nb, ne, s.q.data(), ne);
    matmul(L.wk, xb, nb, ne, s.k.data(), kvd);
    matmul(L.wv, xb, nb, ne, s.v.data(), kvd);
    for (int32_t b = 0; b < nb; ++b) {
      float* q = s.q.data() + b * ne;
      float* k = s.k.data() + b * kvd;
      float* v = s.v.data() + b * kvd;
      add_into(q, L.q_bias.data(), ne);
      add_into(k, L.k_bias.data(), kvd);
      add_into(v, L.v_bias.data(), kvd);
      const float* rope = s.rope.data() + static_cast<std::size_t>(b) * hd;
      for (int32_t h = 0; h < m.n_head; ++h) rotate(q + h * hd, rope, hd);
      for (int32_t h = 0; h < m.n_head_kv; ++h) rotate(k + h * hd, rope, hd);
      const std::size_t at = (static_cast<std::size_t>(l) * s.capacity + p0 + b) * kvd;
      std::memcpy(s.key_cache.data() + at, k, sizeof(float) * kvd);
      std::memcpy(s.value_cache.data() + at, v, sizeof(float) * kvd);
    }
    attend(s, l, p0, nb);
    matmul(L.wo, s.attn_out.data(), nb, ne, xb, ne);
    for (int32_t b = 0; b < nb; ++b) add_into(x + b * ne, xb + b * ne, ne);
    for (int32_t b = 0; b < nb; ++b) rms_norm(x + b * ne, L.ffn_norm.data(), xb + b * ne, ne, m.rms_eps);
    matmul(L.w_gate, xb, nb, ne, s.gate.data(), nff);
    matmul(L.w_up, xb, nb, ne, s.up.data(), nff);
    silu_gate(s.gate.data(), s.up.data(), nb * nff);
    matmul(L.w_down, s.gate.data(), nb, nff, xb, ne);
    for (int32_t b = 0; b < nb; ++b) add_into(x + b * ne, xb + b * ne, ne);
  }
  s.length += nb;
  if (want_logits) {
    const float* last = x + static_cast<std::size_t>(nb - 1) * ne;
    rms_norm(last, m.output_norm.data(), xb, ne, m.rms_eps);
    matvec(m.output, xb, s.logits.data());
  }
}

}  // namespace

void matmul(const Matrix& m, const float* x, int32_t batch, std::size_t x_stride, float* out,
            std::size_t out_stride) {
  // A batch's blocks are long: it fans out into one block per panel of
  // rows, at least 32 and at most 128, so the threads finish closer
  // together.
  const int blocks = batch == 1 ? kFanOutBlocks : std::clamp(m.rows / kPanelRows, kFanOutBlocks, kBatchFanOutBlocks);
  MatmulJob job{&m, x, batch, x_stride, out, out_stride, blocks};
  if (static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols) >= kFanOutWeights) {
    run_blocks(matmul_block, &job, blocks);
  } else {
    matmul_rows(job, 0, m.rows);
  }
}

void matvec(const Matrix& m, const float* x, float* out) { matmul(m, x, 1, 0, out, 0); }

void step_batch(mrm_session& s, const int32_t* tokens, int32_t count, bool want_logits) {
  for (int32_t done = 0; done < count; done += s.batch) {
    const int32_t nb = std::min(s.batch, count - done);
    run_batch(s, tokens + done, nb, want_logits && done + nb == count);
  }
}

void step(mrm_session& s, int32_t token, bool want_logits) { step_batch(s, &token, 1, want_logits); }

}  // namespace mb::model
