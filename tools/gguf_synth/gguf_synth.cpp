/*
 * Builds synthetic GGUF model files in memory or on disk, from a seed and a few options. Floats go
 * through the block quantisers, which pack them with half-precision scales; a byte-pair vocabulary
 * is trained on a fixed text; and both are handed to a Writer as key/value pairs and tensors. The
 * Writer keeps them in insertion order and serialises them when emit runs, which first sizes the
 * header and then streams header, alignment zeros and tensor data to a sink. Random contents come
 * from seeded generators, so the order of draws is part of the result.
 */
#include "tools/gguf_synth/gguf_synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

namespace gguf_synth {
namespace {

// Type tags written before each value in the header. For kArray the payload itself begins with the
// element's tag and a 64-bit count.
enum ValueType : uint32_t { kU8 = 0, kI32 = 5, kU32 = 4, kF32 = 6, kBool = 7, kString = 8, kArray = 9, kF64 = 12 };

// Appends the value's bytes in host order, with the width taken from T. Callers name T explicitly
// where the argument's own type might have another width, as with sizes.
template <typename T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

void put_str(std::string& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out += s;
}

// binary16 by way of doubles and nearbyint (round half to even).
uint16_t half_bits(float x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(x));
  // NaN must be handled before the comparisons below, since each of them is false for it and it
  // would reach frexp.
  if (std::isnan(x)) return sign | 0x7E00;
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so the tie already goes
  // to infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  // Subnormal halves count units of 2^-24, hence the factor 2^24. A value just under 2^-14 may
  // round to 1024, which is 0x0400, the bit pattern of the smallest normal half, so no special
  // case is needed.
  if (a < std::ldexp(1.0, -14)) return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 16777216.0)));
  int e;
  // frexp gives a fraction in [0.5, 1), so doubling it means taking one off the exponent. For 1.0
  // it returns 0.5 with e = 1, giving m = 1, a biased exponent of 15 and the bits 0x3C00.
  const double m = std::frexp(a, &e) * 2.0;  // [1, 2)
  int exponent = e - 1 + 15;
  double q = std::nearbyint((m - 1.0) * 1024.0);
  // Rounding can push the mantissa up to the next power of two; the carry then belongs in the
  // exponent, as it would otherwise overflow the ten mantissa bits.
  if (q == 1024.0) {
    q = 0;
    ++exponent;
  }
  if (exponent >= 31) return sign | 0x7C00;
  return static_cast<uint16_t>(sign | (exponent << 10) | static_cast<uint16_t>(q));
}

float half_value(uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F, mantissa = bits & 0x3FF;
  double v;
  if (exponent == 0) {
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? INFINITY : NAN;
  } else {
    // The implicit leading bit is the 1024, and 25 is the bias 15 plus the ten mantissa bits:
    // 0x3C00 gives 1024 * 2^-10 = 1.
    v = std::ldexp(1024 + mantissa, exponent - 25);
  }
  return static_cast<float>((bits & 0x8000) ? -v : v);
}

// Halves round away from zero here, unlike the ties to even in half_bits. Callers test for a zero
// divisor first.
int nearest(float x) { return static_cast<int>(std::lround(x)); }

// One scale and 32 signed bytes. The values are divided by dq, the scale as it reads back from its
// half, because that is what a decoder multiplies by. The clamp matters for tiny blocks, where a
// subnormal scale is coarse: d = 1.4 * 2^-24 is stored as 2^-24, and the largest value would come
// out near 178. A scale that rounds to zero makes the whole block zero.
void q8_0_block(const float* x, std::string& out) {
  float amax = 0;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
  const float d = amax / 127.0f;
  const uint16_t dh = half_bits(d);
  const float dq = half_value(dh);
  put(out, dh);
  for (int i = 0; i < 32; ++i) {
    const int q = dq == 0 ? 0 : std::clamp(nearest(x[i] / dq), -127, 127);
    put<int8_t>(out, static_cast<int8_t>(q));
  }
}

// The value of largest magnitude keeps its sign and is mapped to -16, stored as 0, while zero is
// stored as 16. With an extreme of -8, d is 0.5, so -8 becomes 0 and +8 would be 32, which the
// clamp brings to 31. With an extreme of +8 the scale is negative and the roles swap.
void q5_0_block(const float* x, std::string& out) {
  float signed_max = 0;
  for (int i = 0; i < 32; ++i) {
    // The strict comparison lets the first of two equal magnitudes decide the sign of the scale.
    if (std::fabs(x[i]) > std::fabs(signed_max)) signed_max = x[i];
  }
  const float d = signed_max / -16.0f;
  const uint16_t dh = half_bits(d);
  const float dq = half_value(dh);
  uint8_t q[32];
  for (int i = 0; i < 32; ++i) q[i] = static_cast<uint8_t>(dq == 0 ? 16 : std::clamp(nearest(x[i] / dq) + 16, 0, 31));
  uint32_t qh = 0;
  uint8_t qs[16];
  // Low nibbles of j and j + 16 share a byte, and each fifth bit goes to the bit of qh with the
  // value's own index. For q[3] = 21, the low nibble of qs[3] is 5 and bit 3 of qh is set.
  for (int j = 0; j < 16; ++j) {
    qs[j] = static_cast<uint8_t>((q[j] & 0x0F) | ((q[j + 16] & 0x0F) << 4));
    qh |= static_cast<uint32_t>(q[j] >> 4) << j;
    qh |= static_cast<uint32_t>(q[j + 16] >> 4) << (j + 16);
  }
  put(out, dh);
  put(out, qh);
  out.append(reinterpret_cast<const char*>(qs), 16);
}

// Eight runs of 32 values, each with its own scale and minimum. These are themselves stored as
// six-bit multiples of two half-precision factors shared by the whole block.
void q4_k_block(const float* x, std::string& out) {
  float scale[8], minimum[8];
  for (int j = 0; j < 8; ++j) {
    // Starting both at zero keeps zero inside the range, so the negated minimum is never below
    // zero and fits an unsigned field. A run of positive values gets a minimum of 0.
    float lo = 0, hi = 0;
    for (int i = 0; i < 32; ++i) {
      lo = std::min(lo, x[32 * j + i]);
      hi = std::max(hi, x[32 * j + i]);
    }
    scale[j] = (hi - lo) / 15.0f;
    minimum[j] = -lo;
  }
  const float max_scale = *std::max_element(scale, scale + 8);
  const float max_min = *std::max_element(minimum, minimum + 8);
  // 63 is the largest six-bit value, so the run with the largest scale, or minimum, lands on it.
  const uint16_t dh = half_bits(max_scale / 63.0f), mh = half_bits(max_min / 63.0f);
  const float d = half_value(dh), dmin = half_value(mh);
  uint8_t sc[8], m[8];
  for (int j = 0; j < 8; ++j) {
    sc[j] = static_cast<uint8_t>(d == 0 ? 0 : std::clamp(nearest(scale[j] / d), 0, 63));
    m[j] = static_cast<uint8_t>(dmin == 0 ? 0 : std::clamp(nearest(minimum[j] / dmin), 0, 63));
  }
  uint8_t packed[12];
  // The first four entries of each kind sit whole in the low six bits; the last four are split,
  // with two high bits on top of those bytes and low nibbles in the last four bytes. For sc[4] =
  // 37, the top bits 2 go to packed[0] and the low nibble 5 to packed[8].
  for (int j = 0; j < 4; ++j) {
    packed[j] = static_cast<uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
    packed[j + 4] = static_cast<uint8_t>((m[j] & 63) | ((m[j + 4] >> 4) << 6));
    packed[j + 8] = static_cast<uint8_t>((sc[j + 4] & 0x0F) | ((m[j + 4] & 0x0F) << 4));
  }
  uint8_t q[256];
  for (int j = 0; j < 8; ++j) {
    // Step and offset are rebuilt from the stored integers, so the rounding of the scales is taken
    // into account when the values are chosen. A decoder gets back step * q - offset.
    const float step = d * sc[j], offset = dmin * m[j];
    for (int i = 0; i < 32; ++i) {
      q[32 * j + i] = static_cast<uint8_t>(step == 0 ? 0 : std::clamp(nearest((x[32 * j + i] + offset) / step), 0, 15));
    }
  }
  uint8_t qs[128];
  // Each 64 values fill 32 bytes, value l in the low nibble and value l + 32 in the high one.
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 32; ++l) qs[32 * k + l] = static_cast<uint8_t>(q[64 * k + l] | (q[64 * k + 32 + l] << 4));
  }
  put(out, dh);
  put(out, mh);
  out.append(reinterpret_cast<const char*>(packed), 12);
  out.append(reinterpret_cast<const char*>(qs), 128);
}

// Sixteen groups of 16 values, symmetric about zero, so there are scales but no minimums. Unlike
// the other block layouts here, the shared half-precision factor comes last.
void q6_k_block(const float* x, std::string& out) {
  float scale[16];
  for (int g = 0; g < 16; ++g) {
    float amax = 0;
    for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(x[16 * g + i]));
    // Dividing by 31 puts the group's largest magnitude at 31 or -31, inside the signed six-bit
    // range of -32 to 31.
    scale[g] = amax / 31.0f;
  }
  const float max_scale = *std::max_element(scale, scale + 16);
  const uint16_t dh = half_bits(max_scale / 127.0f);
  const float d = half_value(dh);
  int8_t sc[16];
  for (int g = 0; g < 16; ++g) sc[g] = static_cast<int8_t>(d == 0 ? 0 : std::clamp(nearest(scale[g] / d), -128, 127));
  uint8_t q[256];
  for (int i = 0; i < 256; ++i) {
    const float step = d * sc[i / 16];
    // The offset of 32 makes the signed value unsigned for packing, so a zero is stored as 32.
    q[i] = static_cast<uint8_t>((step == 0 ? 0 : std::clamp(nearest(x[i] / step), -32, 31)) + 32);
  }
  uint8_t ql[128], qh[64];
  // Each half of the block is read as four rows of 32. Low nibbles pair row 0 with row 2 and row 1
  // with row 3, and the top two bits of all four rows share one byte of qh. A 45 in row 1 leaves
  // 13 in the low nibble of ql at l + 32 and 2 in bits 2 and 3 of qh.
  for (int h = 0; h < 2; ++h) {
    const uint8_t* y = q + 128 * h;
    for (int l = 0; l < 32; ++l) {
      ql[64 * h + l] = static_cast<uint8_t>((y[l] & 0x0F) | ((y[l + 64] & 0x0F) << 4));
      ql[64 * h + l + 32] = static_cast<uint8_t>((y[l + 32] & 0x0F) | ((y[l + 96] & 0x0F) << 4));
      qh[32 * h + l] = static_cast<uint8_t>((y[l] >> 4) | ((y[l + 32] >> 4) << 2) | ((y[l + 64] >> 4) << 4) |
                                            ((y[l + 96] >> 4) << 6));
    }
  }
  out.append(reinterpret_cast<const char*>(ql), 128);
  out.append(reinterpret_cast<const char*>(qh), 64);
  out.append(reinterpret_cast<const char*>(sc), 16);
  put(out, dh);
}

// Division rather than masking, so any nonzero alignment works, not just powers of two: with a =
// 32, 33 becomes 64 and 64 stays 64.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Uniform floats in [lo, hi) from a seeded generator.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  float uniform(float lo, float hi) {
    // The top 53 bits scaled by 2^-53 give a double in [0, 1). The engine's sequence is fixed by
    // the C++ standard, while the library's distributions may differ between implementations, so
    // going through one would tie the output to the library.
    const double u = static_cast<double>(engine_() >> 11) * 0x1p-53;
    return static_cast<float>(lo + (hi - lo) * u);
  }
  uint64_t next() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

// The values are rounded to half precision first, so storing them as F32 or as F16 keeps exactly
// the same numbers.
std::vector<float> random_matrix(Random& r, std::size_t n, float a) {
  std::vector<float> v(n);
  for (auto& x : v) x = round_half(r.uniform(-a, a));
  return v;
}

std::string float_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

std::string encode(uint32_t type, const std::vector<float>& v) {
  return type == F32 ? float_bytes(v) : quantize(type, v.data(), v.size());
}

// The training text for each vocabulary. Editing it changes the pair counts, and with them the
// merges and token ids.
constexpr const char* kCorpus =
    "The quick brown fox jumps over the lazy dog. The students of the school read their schedule "
    "every morning, and the teacher answers questions about the course, the classes and the homework. "
    "What is the time of the next class? It's at nine o'clock; we'll see you there, they're waiting. "
    "int main(int argc, char** argv) { return argc > 1 ? 0 : 1; } for (int i = 0; i < n; ++i) sum += x[i]; "
    "def hello(name):\n    return \"Hello, \" + name\n\nif __name__ == \"__main__\":\n    print(hello(\"world\"))\n"
    "学生们每天早上阅读课程表，老师回答关于课程的问题。今天天气很好，我们去图书馆学习。"
    "日本語のテキストも少し含めます。こんにちは世界。"
    "Emoji 😀😃😄 🎉🎉 👍 and more text about the weather, the library and the examinations of the term. "
    "Hello world! Hello there, the world is large and the school is small; hello again and again.";

// The unsigned parameter matters: a plain char above 0x7F may be negative, which isalpha does not
// accept.
bool is_letter_byte(unsigned char c) { return std::isalpha(c) != 0 || c >= 0x80; }

}  // namespace

const char* type_name(uint32_t type) {
  switch (type) {
    case F32: return "F32";
    case F16: return "F16";
    case Q5_0: return "Q5_0";
    case Q8_0: return "Q8_0";
    case Q4_K: return "Q4_K";
    case Q6_K: return "Q6_K";
    default: return "?";
  }
}

// Unknown types count as single elements, so they pass the divisibility check in quantize and
// reach its switch, which throws.
uint32_t block_elements(uint32_t type) {
  return type == Q5_0 || type == Q8_0 ? 32 : type == Q4_K || type == Q6_K ? 256 : 1;
}

// The sums follow the block writers: 22 = 2 + 4 + 16, 34 = 2 + 32, 144 = 2 + 2 + 12 + 128, 210 =
// 128 + 64 + 16 + 2. They must stay in step, as pooled tensors get their size from here.
uint32_t block_bytes(uint32_t type) {
  switch (type) {
    case F32: return 4;
    case F16: return 2;
    case Q5_0: return 22;
    case Q8_0: return 34;
    case Q4_K: return 144;
    case Q6_K: return 210;
    default: return 0;
  }
}

float round_half(float x) { return half_value(half_bits(x)); }

// Encodes n floats block by block. A length that is not a multiple of the block size throws, since
// the last block would read past the input.
std::string quantize(uint32_t type, const float* x, std::size_t n) {
  std::string out;
  const uint32_t block = block_elements(type);
  if (n % block != 0) throw std::invalid_argument("not a whole number of blocks");
  out.reserve(n / block * block_bytes(type));
  for (std::size_t i = 0; i < n; i += block) {
    switch (type) {
      case F32: put(out, x[i]); break;
      case F16: put(out, half_bits(x[i])); break;
      case Q5_0: q5_0_block(x + i, out); break;
      case Q8_0: q8_0_block(x + i, out); break;
      case Q4_K: q4_k_block(x + i, out); break;
      case Q6_K: q6_k_block(x + i, out); break;
      default: throw std::invalid_argument("unknown tensor type");
    }
  }
  return out;
}

// Adding a key again replaces the old pair and moves it to the end. The payload is stored as
// given, with no check against the type.
void Writer::add_raw(const std::string& key, uint32_t type, const std::string& payload) {
  remove_key(key);
  pairs_.push_back({key, type, payload});
}

bool Writer::remove_key(const std::string& key) {
  const auto it = std::remove_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.key == key; });
  // This has to be read before the erase, which invalidates the iterator.
  const bool found = it != pairs_.end();
  pairs_.erase(it, pairs_.end());
  return found;
}

void Writer::add_u32(const std::string& key, uint32_t v) {
  std::string p;
  put(p, v);
  add_raw(key, kU32, p);
}
void Writer::add_i32(const std::string& key, int32_t v) {
  std::string p;
  put(p, v);
  add_raw(key, kI32, p);
}
void Writer::add_bool(const std::string& key, bool v) { add_raw(key, kBool, std::string(1, v ? 1 : 0)); }
void Writer::add_f32(const std::string& key, float v) {
  std::string p;
  put(p, v);
  add_raw(key, kF32, p);
}
void Writer::add_f64(const std::string& key, double v) {
  std::string p;
  put(p, v);
  add_raw(key, kF64, p);
}
void Writer::add_string(const std::string& key, const std::string& v) {
  std::string p;
  put_str(p, v);
  add_raw(key, kString, p);
}
// The payload is the element tag, the count, then length-prefixed strings: {"a"} takes 4 + 8 + 8 +
// 1 = 21 bytes.
void Writer::add_strings(const std::string& key, const std::vector<std::string>& v) {
  std::string p;
  put<uint32_t>(p, kString);
  put<uint64_t>(p, v.size());
  for (const auto& s : v) put_str(p, s);
  add_raw(key, kArray, p);
}
void Writer::add_i32s(const std::string& key, const std::vector<int32_t>& v) {
  std::string p;
  put<uint32_t>(p, kI32);
  put<uint64_t>(p, v.size());
  for (int32_t x : v) put(p, x);
  add_raw(key, kArray, p);
}

// An ne1 of 0 marks a one-dimensional tensor. The data is not compared with the shape; its own
// size decides where the next tensor starts.
void Writer::add_tensor(const std::string& name, uint64_t ne0, uint64_t ne1, uint32_t type, std::string data) {
  remove_tensor(name);
  tensors_.push_back({name, ne0, ne1, type, std::move(data)});
}

// Stores just the pointer to the pool and a seed; the blocks are picked while emitting, so a huge
// tensor takes almost no memory. The pool must outlive each emit of this writer and its copies,
// and each entry must be one whole block of the given type.
void Writer::add_pooled_tensor(const std::string& name, uint64_t ne0, uint64_t ne1, uint32_t type,
                               const std::vector<std::string>* pool, uint64_t seed) {
  remove_tensor(name);
  Tensor t{name, ne0, ne1, type, {}};
  t.pool = pool;
  t.seed = seed;
  tensors_.push_back(std::move(t));
}

bool Writer::remove_tensor(const std::string& name) {
  const auto it = std::remove_if(tensors_.begin(), tensors_.end(), [&](const Tensor& t) { return t.name == name; });
  const bool found = it != tensors_.end();
  tensors_.erase(it, tensors_.end());
  return found;
}

uint64_t Writer::Tensor::bytes() const {
  if (pool == nullptr) return data.size();
  // A pooled size comes from the shape: 1536 by 1536 in Q4_K is 2359296 values, 9216 blocks,
  // 1327104 bytes.
  return ne0 * std::max<uint64_t>(ne1, 1) / block_elements(type) * block_bytes(type);
}

// Takes the pairs as an argument so that emit can add its padding pair without changing the
// writer.
std::string Writer::header(const std::vector<Pair>& pairs) const {
  std::string h = magic;
  put(h, version);
  // The optional counts replace the real ones in the header only, so a file can announce a number
  // that differs from the entries that follow.
  put<uint64_t>(h, tensor_count.value_or(tensors_.size()));
  put<uint64_t>(h, kv_count.value_or(pairs.size()));
  for (const auto& p : pairs) {
    put_str(h, p.key);
    put(h, p.type);
    h += p.payload;
  }
  uint64_t offset = 0;
  for (const auto& t : tensors_) {
    put_str(h, t.name);
    put<uint32_t>(h, t.ne1 == 0 ? 1 : 2);
    put(h, t.ne0);
    if (t.ne1 != 0) put(h, t.ne1);
    put(h, t.type);
    // The shift changes the written offset but not the running one, so the data itself stays where
    // it was.
    put(h, offset + offset_shift);
    // This must round as emit does when it places the data, or the offsets would no longer point
    // at the tensors.
    offset = align_up(offset + t.bytes(), alignment);
  }
  return h;
}

void Writer::emit(const std::function<void(const char*, std::size_t)>& sink) const {
  std::vector<Pair> pairs = pairs_;
  uint64_t data = 0;
  // The end of the last tensor, without padding after it: sizes 10 and 20 at alignment 32 give 32
  // + 20 = 52.
  for (const auto& t : tensors_) data = align_up(data, alignment) + t.bytes();
  uint64_t trailing = 0;
  if (pad_to) {
    // A padding string that ends the header on an aligned boundary, then
    // zeros after the data for the remainder.
    pairs.push_back({"general.padding", kString, std::string(8, '\0')});
    // Eight zero bytes are the length of an empty string, so this is the smallest header that
    // includes the padding pair.
    const uint64_t fixed = header(pairs).size();
    // The largest aligned header that still leaves room for the data. With pad_to 1000, data 500
    // and alignment 32 it is 480, leaving 20 trailing zeros. A size below the data gives 0,
    // avoiding unsigned wrap-around, and is then refused.
    const uint64_t target = *pad_to < data ? 0 : (*pad_to - data) / alignment * alignment;
    if (target < fixed) throw std::invalid_argument("the file cannot be padded to that size");
    pairs.back().payload.clear();
    // The length field has a fixed width, so each space adds exactly one byte and the header ends
    // on target.
    put_str(pairs.back().payload, std::string(target - fixed, ' '));
    trailing = *pad_to - target - data;
  }
  const std::string h = header(pairs);
  sink(h.data(), h.size());
  // One alignment's worth of zeros is enough, since each gap is shorter than that.
  const std::string zeros(alignment, '\0');
  sink(zeros.data(), align_up(h.size(), alignment) - h.size());
  uint64_t written = 0;
  std::string buffer;
  for (const auto& t : tensors_) {
    const uint64_t start = align_up(written, alignment);
    sink(zeros.data(), start - written);
    if (t.pool == nullptr) {
      sink(t.data.data(), t.data.size());
    } else {
      // A fresh generator for each tensor makes repeated emits identical and keeps a tensor's
      // bytes independent of its neighbours.
      Random r(t.seed);
      const uint64_t blocks = t.bytes() / block_bytes(t.type);
      for (uint64_t b = 0; b < blocks; ++b) {
        buffer += (*t.pool)[r.next() % t.pool->size()];
        // Blocks are collected into roughly 1 MiB pieces, so the sink is not called for each small
        // block.
        if (buffer.size() >= (1u << 20)) {
          sink(buffer.data(), buffer.size());
          buffer.clear();
        }
      }
      sink(buffer.data(), buffer.size());
      buffer.clear();
    }
    written = start + t.bytes();
  }
  const std::string tail(trailing, '\0');
  sink(tail.data(), tail.size());
}

std::string Writer::bytes() const {
  std::string out;
  emit([&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

void Writer::write(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot create " + path);
  emit([&](const char* p, std::size_t n) { f.write(p, static_cast<std::streamsize>(n)); });
  // Closing flushes the last buffered bytes, so the check after it also catches a failure there;
  // earlier write errors stay set on the stream until then.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string byte_text(const std::string& raw) {
  std::string out;
  for (unsigned char b : raw) {
    uint32_t cp = b;
    // GPT-2's byte alphabet: printable bytes stand for themselves, and the others are numbered
    // from 256 in byte order. A space follows 32 such bytes, so it becomes 256 + 32 = 288, U+0120.
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) {
      cp = 256;
      for (uint32_t x = 0; x < b; ++x) {
        if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) ++cp;
      }
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // Two UTF-8 bytes suffice, as the highest code point is 323. For 288 they are 0xC4 and 0xA0.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

Vocab train_vocab(int merges) {
  Vocab v;
  std::map<std::string, int32_t> ids;
  auto add = [&](const std::string& text, int32_t type) {
    ids.emplace(text, static_cast<int32_t>(v.tokens.size()));
    v.tokens.push_back(text);
    v.types.push_back(type);
  };
  // The single bytes come first, so each one's id equals its value and any text can be tokenised.
  for (int b = 0; b < 256; ++b) add(byte_text(std::string(1, static_cast<char>(b))), 1);
  // Words: a run of letters (bytes >= 0x80 count as letters) with one leading
  // byte that is not a letter; every other byte stands alone.
  std::vector<std::vector<std::string>> words;
  const std::string corpus = kCorpus;
  for (std::size_t p = 0; p < corpus.size();) {
    std::size_t e = p + 1;
    // With this rule " dog. The" splits into " dog", "." and " The".
    if (is_letter_byte(corpus[p]) || (e < corpus.size() && is_letter_byte(corpus[e]))) {
      while (e < corpus.size() && is_letter_byte(corpus[e])) ++e;
    }
    std::vector<std::string> w;
    for (std::size_t i = p; i < e; ++i) w.push_back(byte_text(corpus.substr(i, 1)));
    words.push_back(std::move(w));
    p = e;
  }
  for (int m = 0; m < merges; ++m) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& w : words) {
      // Pairs are counted within words, so no merge crosses a word boundary. The counts are
      // rebuilt each round because the last merge changed the words.
      for (std::size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
    }
    // Once each word is a single token there is nothing to merge, and the vocabulary ends up with
    // fewer merges than asked for.
    if (counts.empty()) break;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      // The map is ordered and the comparison strict, so among equally frequent pairs the smallest
      // one wins and training is repeatable.
      if (it->second > best->second) best = it;
    }
    const auto [a, b] = best->first;
    // A space can separate the two halves because byte_text never produces one.
    v.merges.push_back(a + " " + b);
    // Different pairs can spell the same text, such as a + bc and ab + c. Each merge is recorded
    // but the token is added once, so the token count may be lower than 256 plus the merges.
    if (!ids.count(a + b)) add(a + b, 1);
    for (auto& w : words) {
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < w.size(); ++i) {
        // Replaces from left to right without overlap: merging a with a turns a a a into aa a.
        if (i + 1 < w.size() && w[i] == a && w[i + 1] == b) {
          merged.push_back(a + b);
          ++i;
        } else {
          merged.push_back(w[i]);
        }
      }
      w = std::move(merged);
    }
  }
  // The control tokens go last, in this order; build_full_shape relies on them being the final
  // three.
  v.endoftext = static_cast<int32_t>(v.tokens.size());
  add("<|endoftext|>", 3);
  v.im_start = static_cast<int32_t>(v.tokens.size());
  add("<|im_start|>", 3);
  v.im_end = static_cast<int32_t>(v.tokens.size());
  add("<|im_end|>", 3);
  return v;
}

namespace {

void add_vocab(Writer& w, const Vocab& v) {
  w.add_string("tokenizer.ggml.model", "gpt2");
  w.add_string("tokenizer.ggml.pre", "qwen2");
  w.add_strings("tokenizer.ggml.tokens", v.tokens);
  w.add_i32s("tokenizer.ggml.token_type", v.types);
  w.add_strings("tokenizer.ggml.merges", v.merges);
  w.add_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(v.endoftext));
  w.add_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.im_end));
  w.add_u32("tokenizer.ggml.padding_token_id", static_cast<uint32_t>(v.endoftext));
  w.add_bool("tokenizer.ggml.add_bos_token", false);
}

void add_hyper(Writer& w, int32_t n_embd, int32_t n_head, int32_t n_head_kv, int32_t n_ff, int32_t n_layer,
               std::optional<uint32_t> context, float rope_base) {
  w.add_string("general.architecture", "qwen2");
  w.add_string("general.name", "synthetic");
  w.add_u32("qwen2.block_count", static_cast<uint32_t>(n_layer));
  // Without a value the key is left out altogether rather than written as zero.
  if (context) w.add_u32("qwen2.context_length", *context);
  w.add_u32("qwen2.embedding_length", static_cast<uint32_t>(n_embd));
  w.add_u32("qwen2.feed_forward_length", static_cast<uint32_t>(n_ff));
  w.add_u32("qwen2.attention.head_count", static_cast<uint32_t>(n_head));
  w.add_u32("qwen2.attention.head_count_kv", static_cast<uint32_t>(n_head_kv));
  w.add_f32("qwen2.rope.freq_base", rope_base);
  w.add_f32("qwen2.attention.layer_norm_rms_epsilon", 1e-6f);
}

}  // namespace

// Training has no random part, so this returns the same vocabulary that build_model embeds for
// these options.
Vocab model_vocab(const ModelOptions& options) { return train_vocab(options.merges); }

Writer build_model(const ModelOptions& options) {
  Writer w;
  const Vocab vocab = model_vocab(options);
  const int32_t ne = options.n_embd, nv = static_cast<int32_t>(vocab.tokens.size());
  // The key/value width is the head size times the number of key/value heads: 64 / 4 * 2 = 32. The
  // embedding width should divide evenly by the head count.
  const int32_t kvd = ne / options.n_head * options.n_head_kv, nff = options.n_ff;
  add_hyper(w, ne, options.n_head, options.n_head_kv, nff, options.n_layer, options.context_length, options.rope_base);
  add_vocab(w, vocab);
  // One generator feeds all tensors, so adding, removing or reordering draws changes each random
  // tensor after that point, even with the same seed.
  Random r(options.seed);
  // In readout mode norms are ones, and biases and layer matrices are zeros, without drawing from
  // the generator. The layers then add nothing to the residual stream, and the normalised
  // embedding reaches the output.
  auto norm = [&](int32_t n) {
    std::vector<float> v(n, 1.0f);
    if (!options.readout) for (auto& x : v) x = round_half(r.uniform(0.8f, 1.2f));
    return v;
  };
  auto bias = [&](int32_t n) {
    std::vector<float> v(n, 0.0f);
    if (!options.readout) for (auto& x : v) x = round_half(r.uniform(-0.2f, 0.2f));
    return v;
  };
  auto matrix = [&](int32_t rows, int32_t cols) {
    if (options.readout) return std::vector<float>(static_cast<std::size_t>(rows) * cols, 0.0f);
    // A uniform value in [-a, a] has variance a * a / 3, so this bound gives 1 / cols and keeps a
    // product's spread near that of its input. The rows are contiguous, which is why tensors are
    // declared with cols as ne0.
    return random_matrix(r, static_cast<std::size_t>(rows) * cols, std::sqrt(3.0f / cols));
  };
  w.add_tensor("token_embd.weight", ne, nv, options.embd_type,
               encode(options.embd_type, random_matrix(r, static_cast<std::size_t>(nv) * ne, 1.0f)));
  w.add_tensor("output_norm.weight", ne, 0, F32, float_bytes(norm(ne)));
  // A tied model has no output tensor. This also skips its draws, so the layer weights differ from
  // those of an untied model with the same seed.
  if (!options.tied) {
    std::vector<float> out;
    if (options.readout) {
      out.assign(static_cast<std::size_t>(nv) * ne, 0.0f);
      // An identity matrix cut to the smaller dimension: logit i is component i of the final
      // vector, and tokens beyond the embedding width get 0.
      for (int32_t i = 0; i < ne && i < nv; ++i) out[static_cast<std::size_t>(i) * ne + i] = 1.0f;
    } else {
      out = random_matrix(r, static_cast<std::size_t>(nv) * ne, options.output_scale * 2.0f * std::sqrt(3.0f / ne));
    }
    w.add_tensor("output.weight", ne, nv, options.output_type, encode(options.output_type, out));
  }
  const uint32_t wt = options.readout ? F32 : options.weight_type;
  for (int32_t l = 0; l < options.n_layer; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    w.add_tensor(p + "attn_norm.weight", ne, 0, F32, float_bytes(norm(ne)));
    w.add_tensor(p + "attn_q.weight", ne, ne, wt, encode(wt, matrix(ne, ne)));
    w.add_tensor(p + "attn_q.bias", ne, 0, F32, float_bytes(bias(ne)));
    w.add_tensor(p + "attn_k.weight", ne, kvd, wt, encode(wt, matrix(kvd, ne)));
    w.add_tensor(p + "attn_k.bias", kvd, 0, F32, float_bytes(bias(kvd)));
    w.add_tensor(p + "attn_v.weight", ne, kvd, wt, encode(wt, matrix(kvd, ne)));
    w.add_tensor(p + "attn_v.bias", kvd, 0, F32, float_bytes(bias(kvd)));
    w.add_tensor(p + "attn_output.weight", ne, ne, wt, encode(wt, matrix(ne, ne)));
    w.add_tensor(p + "ffn_norm.weight", ne, 0, F32, float_bytes(norm(ne)));
    w.add_tensor(p + "ffn_gate.weight", ne, nff, wt, encode(wt, matrix(nff, ne)));
    w.add_tensor(p + "ffn_up.weight", ne, nff, wt, encode(wt, matrix(nff, ne)));
    // The widths are swapped here, as this matrix maps the feed-forward width back to the
    // embedding width.
    w.add_tensor(p + "ffn_down.weight", nff, ne, wt, encode(wt, matrix(ne, nff)));
  }
  return w;
}

namespace {

// Valid random blocks whose values stay small and finite.
std::vector<std::string> block_pool(uint32_t type, uint64_t seed, float amplitude) {
  // Makes 2048 blocks of 256 values by quantising real floats, because random bytes could decode
  // to infinite or NaN scales.
  Random r(seed);
  std::vector<std::string> pool;
  std::vector<float> x(256);
  for (int i = 0; i < 2048; ++i) {
    for (auto& v : x) v = r.uniform(-amplitude, amplitude);
    pool.push_back(quantize(type, x.data(), 256));
  }
  return pool;
}

}  // namespace

Writer build_full_shape(uint64_t seed) {
  constexpr int32_t kVocab = 151936, kEmbd = 1536, kFf = 8960, kLayers = 28, kHeads = 12, kKvHeads = 2;
  constexpr int32_t kKvDim = kEmbd / kHeads * kKvHeads;
  // Static because the writer returned holds pointers to these pools after the function ends. They
  // are filled on the first call, from that call's seed.
  static const std::vector<std::string> q4 = block_pool(Q4_K, seed, 0.05f);
  static const std::vector<std::string> q6 = block_pool(Q6_K, seed + 1, 0.05f);
  Writer w;
  add_hyper(w, kEmbd, kHeads, kKvHeads, kFf, kLayers, 32768, 1000000.0f);
  Vocab v = train_vocab(115);
  const int32_t controls = 3;
  // The control tokens are set aside while fillers are added, then put back, so they occupy the
  // last three ids: 151933, 151934 and 151935.
  const std::vector<std::string> control(v.tokens.end() - controls, v.tokens.end());
  v.tokens.resize(v.tokens.size() - controls);
  v.types.resize(v.types.size() - controls);
  while (static_cast<int32_t>(v.tokens.size()) < kVocab - controls) {
    // The index in the text keeps the filler tokens distinct from one another.
    v.tokens.push_back(byte_text("<filler" + std::to_string(v.tokens.size()) + ">"));
    v.types.push_back(1);
  }
  v.endoftext = static_cast<int32_t>(v.tokens.size());
  v.im_start = v.endoftext + 1;
  v.im_end = v.endoftext + 2;
  for (const auto& c : control) {
    v.tokens.push_back(c);
    v.types.push_back(3);
  }
  add_vocab(w, v);
  const std::string ones = float_bytes(std::vector<float>(kEmbd, 1.0f));
  w.add_pooled_tensor("token_embd.weight", kEmbd, kVocab, Q6_K, &q6, seed + 2);
  w.add_tensor("output_norm.weight", kEmbd, 0, F32, ones);
  for (int32_t l = 0; l < kLayers; ++l) {
    // Gives Q6_K to layers 0 to 2 and 24 to 27, and to each third layer between them starting at
    // 5, so 14 of the 28.
    const bool more_bits = l < kLayers / 8 || l >= 7 * kLayers / 8 || (l - kLayers / 8) % 3 == 2;
    const std::string p = "blk." + std::to_string(l) + ".";
    // Layers are 16 seeds apart and use seven each, so no two tensors share a block sequence; the
    // 100 keeps them clear of the seeds used above.
    const uint64_t s = seed + 100 + 16 * static_cast<uint64_t>(l);
    w.add_tensor(p + "attn_norm.weight", kEmbd, 0, F32, ones);
    w.add_pooled_tensor(p + "attn_q.weight", kEmbd, kEmbd, Q4_K, &q4, s);
    w.add_tensor(p + "attn_q.bias", kEmbd, 0, F32, float_bytes(std::vector<float>(kEmbd, 0.0f)));
    w.add_pooled_tensor(p + "attn_k.weight", kEmbd, kKvDim, Q4_K, &q4, s + 1);
    w.add_tensor(p + "attn_k.bias", kKvDim, 0, F32, float_bytes(std::vector<float>(kKvDim, 0.0f)));
    // Type and pool have to switch together, since the pool's entries must have the block size of
    // the declared type.
    w.add_pooled_tensor(p + "attn_v.weight", kEmbd, kKvDim, more_bits ? Q6_K : Q4_K, more_bits ? &q6 : &q4, s + 2);
    w.add_tensor(p + "attn_v.bias", kKvDim, 0, F32, float_bytes(std::vector<float>(kKvDim, 0.0f)));
    w.add_pooled_tensor(p + "attn_output.weight", kEmbd, kEmbd, Q4_K, &q4, s + 3);
    w.add_tensor(p + "ffn_norm.weight", kEmbd, 0, F32, ones);
    w.add_pooled_tensor(p + "ffn_gate.weight", kEmbd, kFf, Q4_K, &q4, s + 4);
    w.add_pooled_tensor(p + "ffn_up.weight", kEmbd, kFf, Q4_K, &q4, s + 5);
    w.add_pooled_tensor(p + "ffn_down.weight", kFf, kEmbd, more_bits ? Q6_K : Q4_K, more_bits ? &q6 : &q4, s + 6);
  }
  return w;
}

}  // namespace gguf_synth
