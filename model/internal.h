// Internal records and helpers of the model engine (not part of the flat
// interface; the tests use them to pin the numerics).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/mrm.h"
#include "model/quant.h"

namespace mb::model {

// Memory that returns itself: anonymous pages, 2 MiB aligned when large, with
// transparent huge pages requested.
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // False when the pages cannot be had.
  bool allocate(std::size_t bytes);
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* map_ = nullptr;     // start of the whole mapping
  std::size_t mapped_ = 0;  // bytes mapped
  void* data_ = nullptr;    // aligned start handed out
  std::size_t size_ = 0;    // bytes asked for
};

// A weight matrix, row-major, one row per output element: the file's own
// blocks in the mapping (`raw`), widened to halves row by row while the
// product runs, or converted to those halves at load (`half`).
struct Matrix {
  const uint16_t* half = nullptr;
  const uint8_t* raw = nullptr;  // into the mapping
  uint32_t type = 0;             // tensor type of `raw`
  int32_t rows = 0;
  int32_t cols = 0;
  std::size_t row_bytes = 0;     // bytes of one raw row
  PageBuffer storage;            // owns `half` when converted
};

struct Layer {
  std::vector<float> attn_norm, q_bias, k_bias, v_bias, ffn_norm;
  Matrix wq, wk, wv, wo, w_gate, w_up, w_down;
};

struct TokenText {
  const char* bytes;  // into the mapping; may be invalid UTF-8
  uint32_t length;
};

// How a file is loaded. By default the matrices stay in the mapping, as
// compact as the file, and each row is widened to halves while a product
// runs; converting every matrix to halves at load gives the same bits with
// about three times the memory (the tests' reference reads those halves).
struct LoadOptions {
  bool convert_weights = false;
};

mrm_model* load(const char* path, char* message, std::size_t message_size,
                const LoadOptions& options);

// Tokenizer tables (built at load).
int32_t vocab_find(const mrm_model& model, std::string_view text);

// Kernels with a fixed order of additions (see kernels.h for the variants).
void matvec(const Matrix& m, const float* x, float* out);
// out[b * out_stride + r] = row r . x[b * x_stride ..], b < batch; each output
// is the same single dot product as in matvec.
void matmul(const Matrix& m, const float* x, int32_t batch, std::size_t x_stride, float* out,
            std::size_t out_stride);

// One token through the decoder at position `length`.
void step(mrm_session& s, int32_t token, bool want_logits);
// Several tokens at positions length.., logits for the last one when asked;
// bit-identical to stepping them one by one.
void step_batch(mrm_session& s, const int32_t* tokens, int32_t count, bool want_logits);

}  // namespace mb::model

struct mrm_model {
  const uint8_t* map = nullptr;      // read-only private mapping of the file
  std::size_t map_length = 0;
  int32_t n_layer = 0, n_embd = 0, n_ff = 0, n_head = 0, n_head_kv = 0, head_dim = 0,
          kv_dim = 0, context_limit = 0, n_vocab = 0;
  float rope_base = 10000.0f;
  float rms_eps = 1e-6f;
  std::vector<mb::model::TokenText> vocab;
  std::vector<int32_t> token_types;
  std::vector<int32_t> vocab_hash;  // token ids, -1 = empty
  uint32_t vocab_mask = 0;
  std::vector<uint64_t> merge_keys;
  std::vector<int32_t> merge_ranks;  // -1 = empty
  std::vector<int32_t> merge_results;
  uint64_t merge_mask = 0;
  int32_t byte_tokens[256] = {};
  int16_t codepoint_bytes[324] = {};
  int32_t im_start = -1, im_end = -1, eos = -1, bos = -1;
  const uint8_t* token_embd = nullptr;  // into the mapping
  uint32_t token_embd_type = 0;
  std::size_t token_embd_row_bytes = 0;
  mb::model::Matrix output;
  std::vector<float> output_norm;
  std::vector<mb::model::Layer> layers;

  mrm_model() = default;
  ~mrm_model();
  mrm_model(const mrm_model&) = delete;
  mrm_model& operator=(const mrm_model&) = delete;
};

struct mrm_session {
  static constexpr int32_t kBatch = 128;  // most prompt tokens per weight pass

  mrm_model* model = nullptr;
  int32_t capacity = 0;
  int32_t length = 0;
  int32_t batch = 0;  // prompt tokens per weight pass: min(kBatch, capacity)
  std::vector<float> key_cache, value_cache;  // n_layer x capacity x kv_dim
  // Scratch, `batch` rows each (row b belongs to the b-th token of a batch).
  std::vector<float> x, xb, q, k, v, attn_out, gate, up;
  std::vector<float> logits;  // n_vocab
  std::vector<float> rope;    // head_dim: cosine and sine pairs
};
