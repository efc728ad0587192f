// Writer of synthetic GGUF files of the Qwen2 architecture, for the model
// engine's tests and benchmark. Its quantisers and its vocabulary trainer are
// its own, independent of model/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gguf_synth {

enum Type : uint32_t { F32 = 0, F16 = 1, Q5_0 = 6, Q8_0 = 8, Q4_K = 12, Q6_K = 14 };

const char* type_name(uint32_t type);
uint32_t block_elements(uint32_t type);
uint32_t block_bytes(uint32_t type);

// Rounds a float to the nearest binary16 value (as a float).
float round_half(float x);

// Quantises n floats (whole blocks) into the type's block layout.
std::string quantize(uint32_t type, const float* x, std::size_t n);

class Writer {
 public:
  void add_u32(const std::string& key, uint32_t v);
  void add_i32(const std::string& key, int32_t v);
  void add_bool(const std::string& key, bool v);
  void add_f32(const std::string& key, float v);
  void add_f64(const std::string& key, double v);
  void add_string(const std::string& key, const std::string& v);
  void add_strings(const std::string& key, const std::vector<std::string>& v);
  void add_i32s(const std::string& key, const std::vector<int32_t>& v);
  // A pair whose value bytes are given as they stand (type and payload).
  void add_raw(const std::string& key, uint32_t type, const std::string& payload);
  bool remove_key(const std::string& key);

  // A tensor of ne1 rows of ne0 columns (one dimension when ne1 is 0).
  void add_tensor(const std::string& name, uint64_t ne0, uint64_t ne1, uint32_t type, std::string data);
  // A tensor filled with blocks drawn at random from `pool` (each one block).
  void add_pooled_tensor(const std::string& name, uint64_t ne0, uint64_t ne1, uint32_t type,
                         const std::vector<std::string>* pool, uint64_t seed);
  bool remove_tensor(const std::string& name);

  // Header fields that tests may falsify.
  std::string magic = "GGUF";
  uint32_t version = 3;
  std::optional<uint64_t> tensor_count, kv_count;
  uint32_t alignment = 32;
  // Added to every tensor's data offset (tests of bad offsets).
  uint64_t offset_shift = 0;
  // A metadata string that pads the file to this exact size, when set.
  std::optional<uint64_t> pad_to;

  std::string bytes() const;
  // Streams the file; throws std::runtime_error when it cannot be written.
  void write(const std::string& path) const;

 private:
  struct Pair {
    std::string key;
    uint32_t type;
    std::string payload;
  };
  struct Tensor {
    std::string name;
    uint64_t ne0, ne1;
    uint32_t type;
    std::string data;
    const std::vector<std::string>* pool = nullptr;
    uint64_t seed = 0;
    uint64_t bytes() const;
  };
  std::string header(const std::vector<Pair>& pairs) const;
  void emit(const std::function<void(const char*, std::size_t)>& sink) const;
  std::vector<Pair> pairs_;
  std::vector<Tensor> tensors_;
};

// A byte-level BPE vocabulary trained on a small built-in corpus of English,
// code, CJK and emoji: 256 byte tokens, the merged tokens, then the control
// tokens <|endoftext|>, <|im_start|>, <|im_end|>.
struct Vocab {
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  std::vector<std::string> merges;
  int32_t endoftext = -1, im_start = -1, im_end = -1;
};
Vocab train_vocab(int merges);

// GPT-2 byte-to-character text of raw bytes.
std::string byte_text(const std::string& raw);

struct ModelOptions {
  int32_t n_embd = 64, n_head = 4, n_head_kv = 2, n_ff = 128, n_layer = 2;
  int merges = 115;
  uint32_t weight_type = F32;   // attention and feed-forward matrices
  uint32_t embd_type = F32;     // token_embd
  uint32_t output_type = F32;   // output.weight when not tied
  bool tied = false;            // no output.weight
  bool readout = false;         // embedding read-out: x stays the embedding
  uint64_t seed = 1;
  float output_scale = 1.0f;    // spread of the logits
  std::optional<uint32_t> context_length = 4096;
  float rope_base = 10000.0f;
};

// A model with weights that are exact in binary16 (F32/F16) or quantised.
Writer build_model(const ModelOptions& options);
// The vocabulary build_model uses for these options.
Vocab model_vocab(const ModelOptions& options);

// Qwen2.5-1.5B shape with random Q4_K_M-style weights (token_embd Q6_K and
// tied; Q4_K elsewhere, Q6_K for attn_v and ffn_down in some layers).
Writer build_full_shape(uint64_t seed);

}  // namespace gguf_synth
