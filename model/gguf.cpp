// GGUF v2/v3 loader: a bounded cursor over the read-only mapping, the
// Qwen2 hyper-parameters, the tokenizer tables and the weights.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/unique_fd.h"
#include "model/internal.h"
#include "model/kernels.h"
#include "model/pool.h"
#include "model/tokenizer.h"

namespace mb::model {
namespace {

// Nothing shorter can be a model (the fixed header, one key and one tensor
// description already take more), so it is refused as too small at once.
constexpr std::size_t kMinFileBytes = 64;
// The fixed header: magic (4 bytes), version (4), tensor count (8) and
// key/value count (8).
constexpr std::size_t kFixedHeaderBytes = 24;
// Versions 2 and 3 share the layout read here (64-bit counts and lengths);
// version 1 had 32-bit ones.
constexpr uint32_t kMinVersion = 2;
constexpr uint32_t kMaxVersion = 3;
// A Qwen2 model has 12 tensors a layer and 3 more (3075 at the layer limit);
// the bound keeps the tensor table small.
constexpr uint64_t kMaxTensors = 4096;
// Real files carry a few dozen keys; the bound keeps the two passes over a
// hostile key table short.
constexpr uint64_t kMaxKeyValues = 65536;
// Real files nest no arrays; the bound keeps the skipping recursion shallow
// (arrays nested inside three arrays are refused).
constexpr int kMaxArrayDepth = 3;
// The data section is aligned to at most a page; a larger alignment would
// serve nothing and could push the data past any file.
constexpr uint32_t kMaxAlignment = 4096;
// GGUF's alignment when the file does not name one.
constexpr uint32_t kDefaultAlignment = 32;
// Far beyond any model a desktop runs (Qwen2.5-1.5B has 28); bounds the
// layer array.
constexpr uint32_t kMaxLayers = 256;
// n_embd and n_ff (1536 and 8960 in Qwen2.5-1.5B); bounds every row and
// scratch vector.
constexpr uint32_t kMaxWidth = 65536;
// Qwen2's vocabulary has 151936 tokens and about as many merges; the bounds
// keep the tokenizer's tables within reach of a desktop's memory.
constexpr uint64_t kMaxVocab = 1048576;
constexpr uint64_t kMaxMerges = 1048576;
// Each tensor dimension; with both at most 2^20, their product (elements)
// cannot overflow.
constexpr uint64_t kMaxDimension = 1048576;
// The context when the file gives none or an unusable one: room for the
// assistant's prompts and answers.
constexpr int32_t kDefaultContext = 2048;
// Positions are int32: the largest context that leaves one position to spare.
constexpr uint32_t kMaxContext = 2147483646;
// Tensor names are at most 63 bytes in GGUF; every name built here is
// shorter ("blk.255.attn_output.weight").
constexpr std::size_t kTensorNameBytes = 64;

constexpr const char* kMsgOpen = "The model file could not be opened.";
constexpr const char* kMsgSmall = "The model file is too small.";
constexpr const char* kMsgMemory = "Out of memory.";
constexpr const char* kMsgMap = "The model file could not be mapped.";
constexpr const char* kMsgMagic = "The file is not a GGUF model.";
constexpr const char* kMsgMalformed = "The model file is malformed.";
constexpr const char* kMsgArchitecture = "This model architecture is not supported.";
constexpr const char* kMsgByteTokens = "The model vocabulary is missing byte tokens.";
constexpr const char* kMsgChatml = "The model does not use the ChatML template.";
constexpr const char* kMsgTensors = "The model tensors do not match the declared architecture.";

enum ValueType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32Value = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Byte size of a fixed-size value type, 0 for strings, arrays and unknown types.
uint64_t fixed_size(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32Value: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Little-endian reads that never pass the end; a failed read sticks.
class Cursor {
 public:
  Cursor(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  const uint8_t* take(uint64_t n) {
    if (failed_ || n > size_ - pos_) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += static_cast<std::size_t>(n);
    return p;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    if (p == nullptr) return 0;
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  uint64_t u64() {
    const uint8_t* p = take(8);
    if (p == nullptr) return 0;
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  float f32() {
    const uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  std::string_view str() {
    const uint64_t n = u64();
    const uint8_t* p = take(n);
    if (p == nullptr) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
  }
  void fail() { failed_ = true; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The counts of the fixed header at the start of every GGUF file.
struct FixedHeader {
  uint64_t n_tensors = 0;
  uint64_t n_kv = 0;
};

// Reads the magic, the version and the two counts; null when they are
// acceptable, else the loader's message.
const char* read_fixed_header(Cursor& c, FixedHeader& out) {
  const uint8_t* magic = c.take(4);
  if (magic == nullptr || std::memcmp(magic, "GGUF", 4) != 0) return kMsgMagic;
  const uint32_t version = c.u32();
  out.n_tensors = c.u64();
  out.n_kv = c.u64();
  if (c.failed() || version < kMinVersion || version > kMaxVersion || out.n_tensors < 1 ||
      out.n_tensors > kMaxTensors || out.n_kv > kMaxKeyValues) {
    return kMsgMalformed;
  }
  return nullptr;
}

// Skips one value of the given type; `depth` counts the enclosing arrays.
void skip_value(Cursor& c, uint32_t type, int depth) {
  if (const uint64_t size = fixed_size(type); size != 0) {
    c.take(size);
    return;
  }
  if (type == kString) {
    c.str();
    return;
  }
  if (type != kArray || depth >= kMaxArrayDepth) {
    c.fail();
    return;
  }
  const uint32_t element = c.u32();
  const uint64_t count = c.u64();
  if (c.failed()) return;
  if (const uint64_t size = fixed_size(element); size != 0) {
    if (count > c.remaining() / size) {
      c.fail();
      return;
    }
    c.take(count * size);
    return;
  }
  if (element != kString && element != kArray) {
    c.fail();
    return;
  }
  for (uint64_t i = 0; i < count && !c.failed(); ++i) skip_value(c, element, depth + 1);
}

// Where an array's elements start, and how many there are.
struct ArrayRef {
  bool present = false;
  std::size_t start = 0;
  uint64_t count = 0;
};

struct Header {
  std::string_view architecture;
  uint32_t alignment = kDefaultAlignment;
  ArrayRef tokens, token_types, merges;
  uint32_t bos = UINT32_MAX, eos = UINT32_MAX;
  uint32_t n_layer = 0, context = 0, n_embd = 0, n_ff = 0, n_head = 0, n_head_kv = 0;
  bool has_context = false;
  float rope_base = 10000.0f;
  float rms_eps = 1e-6f;
};

struct TensorInfo {
  std::string_view name;
  uint64_t ne0 = 0, ne1 = 1;
  uint32_t type = 0;
  uint64_t offset = 0;
};

// Reads an array header when the value is an array of `element`; else skips.
void read_array(Cursor& c, uint32_t type, uint32_t element, ArrayRef& ref) {
  if (type != kArray) {
    skip_value(c, type, 0);
    return;
  }
  const std::size_t at = c.position();
  const uint32_t actual = c.u32();
  const uint64_t count = c.u64();
  if (c.failed()) return;
  if (actual == element) {
    ref.present = true;
    ref.start = c.position();
    ref.count = count;
  }
  c.seek(at);
  skip_value(c, kArray, 0);
}

void read_key(Cursor& c, std::string_view key, uint32_t type, Header& h) {
  auto u32_key = [&](uint32_t& out) {
    if (type == kU32) out = c.u32(); else skip_value(c, type, 0);
  };
  auto f32_key = [&](float& out) {
    if (type == kF32Value) out = c.f32(); else skip_value(c, type, 0);
  };
  if (key == "general.alignment") return u32_key(h.alignment);
  if (key == "tokenizer.ggml.tokens") return read_array(c, type, kString, h.tokens);
  if (key == "tokenizer.ggml.token_type") return read_array(c, type, kI32, h.token_types);
  if (key == "tokenizer.ggml.merges") return read_array(c, type, kString, h.merges);
  if (key == "tokenizer.ggml.bos_token_id") return u32_key(h.bos);
  if (key == "tokenizer.ggml.eos_token_id") return u32_key(h.eos);
  const std::string_view a = h.architecture;
  if (!a.empty() && key.size() > a.size() + 1 && key.substr(0, a.size()) == a && key[a.size()] == '.') {
    const std::string_view rest = key.substr(a.size() + 1);
    if (rest == "block_count") return u32_key(h.n_layer);
    if (rest == "context_length") {
      if (type == kU32) h.has_context = true;
      return u32_key(h.context);
    }
    if (rest == "embedding_length") return u32_key(h.n_embd);
    if (rest == "feed_forward_length") return u32_key(h.n_ff);
    if (rest == "attention.head_count") return u32_key(h.n_head);
    if (rest == "attention.head_count_kv") return u32_key(h.n_head_kv);
    if (rest == "rope.freq_base") return f32_key(h.rope_base);
    if (rest == "attention.layer_norm_rms_epsilon") return f32_key(h.rms_eps);
  }
  skip_value(c, type, 0);
}

bool header_valid(const Header& h) {
  if (h.n_layer < 1 || h.n_layer > kMaxLayers) return false;
  if (h.n_embd < 1 || h.n_embd > kMaxWidth || h.n_ff < 1 || h.n_ff > kMaxWidth) return false;
  if (h.n_head < 1 || h.n_head_kv < 1) return false;
  if (h.n_embd % h.n_head != 0 || (h.n_embd / h.n_head) % 2 != 0 || h.n_head % h.n_head_kv != 0)
    return false;
  if (!h.tokens.present || !h.token_types.present) return false;
  if (h.tokens.count < 1 || h.tokens.count > kMaxVocab) return false;
  if (h.token_types.count != h.tokens.count) return false;
  if (h.merges.present && h.merges.count > kMaxMerges) return false;
  return h.alignment >= 1 && h.alignment <= kMaxAlignment;
}

class Loader {
 public:
  Loader(mrm_model& model, const LoadOptions& options) : m_(model), options_(options) {}

  // Maps the open file and loads it. Returns null on success, else the message.
  const char* run(int fd, std::size_t size);

 private:
  const char* parse();
  const char* load_tensors();
  const TensorInfo* find(std::string_view name) const;
  const TensorInfo* tensor_bytes(std::string_view name, int64_t rows, int64_t cols);
  bool tensor_floats(std::string_view name, int64_t rows, int64_t cols, std::vector<float>& out);
  bool tensor_matrix(std::string_view name, int64_t rows, int64_t cols, Matrix& out);

  mrm_model& m_;
  const LoadOptions& options_;
  Header h_;
  std::vector<TensorInfo> tensors_;
  std::size_t data_start_ = 0;
};

const char* Loader::run(int fd, std::size_t size) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return kMsgMap;
  m_.map = static_cast<const uint8_t*>(map);
  m_.map_length = size;
  half_table();
  return parse();
}

const char* Loader::parse() {
  Cursor c(m_.map, m_.map_length);
  // The fixed header was checked before the file was mapped; it is read
  // again from the mapping, in case the file changed in between.
  FixedHeader fixed;
  if (const char* error = read_fixed_header(c, fixed)) return error;
  const uint64_t n_tensors = fixed.n_tensors;
  const uint64_t n_kv = fixed.n_kv;
  const std::size_t kv_start = c.position();

  // First pass: only the architecture.
  for (uint64_t i = 0; i < n_kv && !c.failed(); ++i) {
    const std::string_view key = c.str();
    const uint32_t type = c.u32();
    if (c.failed()) break;
    if (key == "general.architecture" && type == kString) {
      h_.architecture = c.str();
      break;
    }
    skip_value(c, type, 0);
  }
  if (c.failed()) return kMsgMalformed;

  // Second pass: every pair.
  c.seek(kv_start);
  for (uint64_t i = 0; i < n_kv && !c.failed(); ++i) {
    const std::string_view key = c.str();
    const uint32_t type = c.u32();
    if (c.failed()) break;
    read_key(c, key, type, h_);
  }
  if (c.failed()) return kMsgMalformed;
  if (h_.architecture != "qwen2") return kMsgArchitecture;
  if (!header_valid(h_)) return kMsgMalformed;

  tensors_.reserve(static_cast<std::size_t>(n_tensors));
  for (uint64_t i = 0; i < n_tensors; ++i) {
    TensorInfo t;
    t.name = c.str();
    const uint32_t dims = c.u32();
    if (c.failed() || dims < 1 || dims > 2) return kMsgMalformed;
    t.ne0 = c.u64();
    if (dims == 2) t.ne1 = c.u64();
    t.type = c.u32();
    t.offset = c.u64();
    if (c.failed() || t.ne0 < 1 || t.ne0 > kMaxDimension || t.ne1 < 1 || t.ne1 > kMaxDimension)
      return kMsgMalformed;
    tensors_.push_back(t);
  }
  const std::size_t end = c.position();
  data_start_ = (end + h_.alignment - 1) / h_.alignment * h_.alignment;
  if (data_start_ >= m_.map_length) return kMsgMalformed;

  m_.n_layer = static_cast<int32_t>(h_.n_layer);
  m_.n_embd = static_cast<int32_t>(h_.n_embd);
  m_.n_ff = static_cast<int32_t>(h_.n_ff);
  m_.n_head = static_cast<int32_t>(h_.n_head);
  m_.n_head_kv = static_cast<int32_t>(h_.n_head_kv);
  m_.head_dim = m_.n_embd / m_.n_head;
  m_.kv_dim = m_.head_dim * m_.n_head_kv;
  m_.context_limit = h_.has_context && h_.context >= 1 && h_.context <= kMaxContext
                         ? static_cast<int32_t>(h_.context)
                         : kDefaultContext;
  m_.n_vocab = static_cast<int32_t>(h_.tokens.count);
  m_.rope_base = h_.rope_base;
  m_.rms_eps = h_.rms_eps;

  // Tokenizer tables.
  Cursor vc(m_.map, m_.map_length);
  vc.seek(h_.tokens.start);
  m_.vocab.resize(static_cast<std::size_t>(h_.tokens.count));
  for (auto& text : m_.vocab) {
    const std::string_view s = vc.str();
    if (s.size() > UINT32_MAX) return kMsgMalformed;
    text = {s.data(), static_cast<uint32_t>(s.size())};
  }
  if (vc.failed()) return kMsgMalformed;
  Cursor tc(m_.map, m_.map_length);
  tc.seek(h_.token_types.start);
  const uint8_t* types = tc.take(h_.token_types.count * 4);
  if (types == nullptr) return kMsgMalformed;
  m_.token_types.resize(m_.vocab.size());
  std::memcpy(m_.token_types.data(), types, m_.vocab.size() * 4);
  build_vocab_hash(m_);
  if (!build_byte_tables(m_)) return kMsgByteTokens;
  std::vector<std::string_view> merges;
  if (h_.merges.present) {
    Cursor mc(m_.map, m_.map_length);
    mc.seek(h_.merges.start);
    merges.resize(static_cast<std::size_t>(h_.merges.count));
    for (auto& rule : merges) rule = mc.str();
    if (mc.failed()) return kMsgMalformed;
  }
  build_merge_table(m_, merges);

  m_.im_start = vocab_find(m_, "<|im_start|>");
  m_.im_end = vocab_find(m_, "<|im_end|>");
  m_.bos = h_.bos < h_.tokens.count ? static_cast<int32_t>(h_.bos) : -1;
  m_.eos = h_.eos < h_.tokens.count ? static_cast<int32_t>(h_.eos) : -1;
  if (m_.im_start < 0 || m_.im_end < 0) return kMsgChatml;
  return load_tensors();
}

const TensorInfo* Loader::find(std::string_view name) const {
  for (const auto& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const TensorInfo* Loader::tensor_bytes(std::string_view name, int64_t rows, int64_t cols) {
  const TensorInfo* t = find(name);
  if (t == nullptr || t->ne0 != static_cast<uint64_t>(cols) || t->ne1 != static_cast<uint64_t>(rows))
    return nullptr;
  const TypeInfo* info = type_info(t->type);
  if (info == nullptr) return nullptr;
  const uint64_t elements = t->ne0 * t->ne1;  // both at most 2^20
  if (elements % info->block != 0) return nullptr;
  const uint64_t bytes = elements / info->block * info->bytes;
  const uint64_t available = m_.map_length - data_start_;
  if (t->offset > available || bytes > available - t->offset) return nullptr;
  return t;
}

bool Loader::tensor_floats(std::string_view name, int64_t rows, int64_t cols, std::vector<float>& out) {
  const TensorInfo* t = tensor_bytes(name, rows, cols);
  if (t == nullptr) return false;
  out.resize(static_cast<std::size_t>(rows * cols));
  dequantize(t->type, m_.map + data_start_ + t->offset, out.data(), out.size());
  return true;
}

// Rows of a matrix converted to halves at load.
struct ConvertJob {
  const Matrix* m;
  uint16_t* out;
};

// Row ranges convert independently, row by row, with the fastest widening
// kernel; every element is the same dequantise-then-round result.
void convert_block(void* context, int block) {
  auto& job = *static_cast<ConvertJob*>(context);
  const Matrix& m = *job.m;
  const int32_t per = (m.rows + kFanOutBlocks - 1) / kFanOutBlocks;
  const int32_t r0 = std::min(m.rows, block * per);
  const int32_t r1 = std::min(m.rows, r0 + per);
  const Kernels& k = kernels();
  for (int32_t r = r0; r < r1; ++r) {
    k.row_to_half(m.type, m.raw + static_cast<std::size_t>(r) * m.row_bytes,
                  job.out + static_cast<std::size_t>(r) * m.cols, m.cols);
  }
}

bool Loader::tensor_matrix(std::string_view name, int64_t rows, int64_t cols, Matrix& out) {
  const TensorInfo* t = tensor_bytes(name, rows, cols);
  if (t == nullptr) return false;
  const TypeInfo* info = type_info(t->type);
  out.raw = m_.map + data_start_ + t->offset;
  out.type = t->type;
  out.rows = static_cast<int32_t>(rows);
  out.cols = static_cast<int32_t>(cols);
  out.row_bytes = static_cast<std::size_t>(cols) / info->block * info->bytes;
  // Rows that do not end on a block boundary can only be converted whole.
  if (!options_.convert_weights && cols % info->block == 0) return true;
  if (!out.storage.allocate(static_cast<std::size_t>(rows * cols) * sizeof(uint16_t))) return false;
  auto* halves = static_cast<uint16_t*>(out.storage.data());
  if (cols % info->block == 0) {
    ConvertJob job{&out, halves};
    run_blocks(convert_block, &job);
  } else {
    dequantize_to_half(t->type, out.raw, halves, static_cast<std::size_t>(rows * cols));
  }
  out.half = halves;
  return true;
}

const char* Loader::load_tensors() {
  const int64_t ne = m_.n_embd, kvd = m_.kv_dim, nff = m_.n_ff, nv = m_.n_vocab;
  const TensorInfo* embd = tensor_bytes("token_embd.weight", nv, ne);
  if (embd == nullptr || ne % type_info(embd->type)->block != 0) return kMsgTensors;
  m_.token_embd = m_.map + data_start_ + embd->offset;
  m_.token_embd_type = embd->type;
  m_.token_embd_row_bytes = static_cast<std::size_t>(ne) / type_info(embd->type)->block * type_info(embd->type)->bytes;
  if (!tensor_floats("output_norm.weight", 1, ne, m_.output_norm)) return kMsgTensors;
  const char* output_name = find("output.weight") != nullptr ? "output.weight" : "token_embd.weight";
  if (!tensor_matrix(output_name, nv, ne, m_.output)) return kMsgTensors;
  m_.layers.resize(static_cast<std::size_t>(m_.n_layer));
  char name[kTensorNameBytes];
  for (int32_t i = 0; i < m_.n_layer; ++i) {
    Layer& L = m_.layers[i];
    auto nm = [&](const char* suffix) {
      std::snprintf(name, sizeof name, "blk.%d.%s", i, suffix);
      return std::string_view(name);
    };
    if (!tensor_floats(nm("attn_norm.weight"), 1, ne, L.attn_norm) ||
        !tensor_matrix(nm("attn_q.weight"), ne, ne, L.wq) ||
        !tensor_floats(nm("attn_q.bias"), 1, ne, L.q_bias) ||
        !tensor_matrix(nm("attn_k.weight"), kvd, ne, L.wk) ||
        !tensor_floats(nm("attn_k.bias"), 1, kvd, L.k_bias) ||
        !tensor_matrix(nm("attn_v.weight"), kvd, ne, L.wv) ||
        !tensor_floats(nm("attn_v.bias"), 1, kvd, L.v_bias) ||
        !tensor_matrix(nm("attn_output.weight"), ne, ne, L.wo) ||
        !tensor_floats(nm("ffn_norm.weight"), 1, ne, L.ffn_norm) ||
        !tensor_matrix(nm("ffn_gate.weight"), nff, ne, L.w_gate) ||
        !tensor_matrix(nm("ffn_up.weight"), nff, ne, L.w_up) ||
        !tensor_matrix(nm("ffn_down.weight"), ne, nff, L.w_down))
      return kMsgTensors;
  }
  return nullptr;
}

}  // namespace

PageBuffer::~PageBuffer() {
  if (map_ != nullptr) ::munmap(map_, mapped_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : map_(other.map_), mapped_(other.mapped_), data_(other.data_), size_(other.size_) {
  other.map_ = other.data_ = nullptr;
  other.mapped_ = other.size_ = 0;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) ::munmap(map_, mapped_);
    map_ = other.map_;
    mapped_ = other.mapped_;
    data_ = other.data_;
    size_ = other.size_;
    other.map_ = other.data_ = nullptr;
    other.mapped_ = other.size_ = 0;
  }
  return *this;
}

bool PageBuffer::allocate(std::size_t bytes) {
  constexpr std::size_t kHuge = 2u << 20;
  if (bytes == 0) bytes = 1;
  const std::size_t mapped = bytes >= kHuge ? bytes + kHuge : bytes;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  *this = PageBuffer();
  map_ = p;
  mapped_ = mapped;
  auto start = reinterpret_cast<uintptr_t>(p);
  if (bytes >= kHuge) {
    start = (start + kHuge - 1) / kHuge * kHuge;
    ::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<void*>(start);
  size_ = bytes;
  return true;
}

namespace {

// Reads the fixed header with pread and checks it, so that a file that is
// not a model is refused before anything is mapped. Null when it passes.
const char* check_fixed_header(int fd) {
  uint8_t bytes[kFixedHeaderBytes];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::pread(fd, bytes + filled, sizeof bytes - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kMsgMap;      // the file's bytes cannot be read
    if (n == 0) return kMsgSmall;  // it shrank since its size was read
    filled += static_cast<std::size_t>(n);
  }
  Cursor c(bytes, sizeof bytes);
  FixedHeader fixed;
  return read_fixed_header(c, fixed);
}

const char* load_into(const char* path, std::unique_ptr<mrm_model>& model, const LoadOptions& options) {
  // Opening without blocking: a FIFO in the model's place must not hang the
  // loader before its type is seen. Only a regular file is a model.
  const UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return kMsgOpen;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kMsgSmall;
  if (!S_ISREG(st.st_mode)) return kMsgOpen;
  if (st.st_size < static_cast<off_t>(kMinFileBytes)) return kMsgSmall;
  model.reset(new (std::nothrow) mrm_model());
  if (model == nullptr) return kMsgMemory;
  if (const char* error = check_fixed_header(fd.get())) return error;
  try {
    Loader loader(*model, options);
    return loader.run(fd.get(), static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return kMsgMemory;
  }
}

}  // namespace

mrm_model* load(const char* path, char* message, std::size_t message_size, const LoadOptions& options) {
  std::unique_ptr<mrm_model> model;
  const char* error = load_into(path, model, options);
  if (error == nullptr) return model.release();
  if (message != nullptr && message_size > 0) std::snprintf(message, message_size, "%s", error);
  return nullptr;
}

}  // namespace mb::model

mrm_model::~mrm_model() {
  if (map != nullptr) ::munmap(const_cast<uint8_t*>(map), map_length);
}

extern "C" mrm_model* mrm_load(const char* path, char* message, size_t message_size) {
  return mb::model::load(path, message, message_size, mb::model::LoadOptions{});
}

extern "C" void mrm_free(mrm_model* model) { delete model; }
