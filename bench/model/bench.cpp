// Decode and prefill speed of the model engine on one GGUF file, the load
// time, the peak resident memory with the model loaded and run, and the
// memory-bandwidth roofline of the bytes a decode step reads.
//   [MODEL_BENCH_KERNELS=avx2|scalar] model_bench MODEL DECODE_TOKENS IDS_OUT
// The prompt is a fixed ChatML question; its ids are written to IDS_OUT so
// that the anchor runs the same prompt. Threads: min(8, the cores the process
// may run on), as the engine's pool. Prints "key value" lines.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <sched.h>
#include <vector>

#include "model/internal.h"
#include "model/kernels.h"
#include "model/mrm.h"
#include "model/quant.h"

namespace {

constexpr std::size_t kProbeBytes = std::size_t{3} << 30;  // larger than any cache
constexpr int kProbeRounds = 5;
constexpr unsigned kMaxThreads = 8;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

__attribute__((target("avx2"))) uint64_t read_range(const uint8_t* p, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t i = 0; i + 128 <= n; i += 128) {
    acc = _mm256_xor_si256(acc, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    acc = _mm256_xor_si256(acc, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    acc = _mm256_xor_si256(acc, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    acc = _mm256_xor_si256(acc, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  return static_cast<uint64_t>(_mm256_extract_epi64(acc, 0) ^ _mm256_extract_epi64(acc, 3));
}

// Multi-threaded read bandwidth in bytes per second over pseudo-random data
// (identical pages may be merged by the host and read faster than memory).
double bandwidth(unsigned threads) {
  mb::model::PageBuffer buffer;
  if (!buffer.allocate(kProbeBytes)) return 0;
  auto* data = static_cast<uint8_t*>(buffer.data());
  std::vector<std::thread> fill;
  for (unsigned t = 0; t < threads; ++t) {
    fill.emplace_back([=] {
      std::mt19937_64 rng(t + 1);
      auto* words = reinterpret_cast<uint64_t*>(data);
      const std::size_t n = kProbeBytes / 8;
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) words[i] = rng();
    });
  }
  for (auto& t : fill) t.join();
  std::vector<double> rounds;
  volatile uint64_t sink = 0;
  for (int r = 0; r < kProbeRounds; ++r) {
    std::vector<std::thread> readers;
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      readers.emplace_back([&, t] {
        const std::size_t chunk = kProbeBytes / threads / 128 * 128;
        sink = sink ^ read_range(data + chunk * t, chunk);
      });
    }
    for (auto& t : readers) t.join();
    rounds.push_back(static_cast<double>(kProbeBytes) / seconds_since(start));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[kProbeRounds / 2];
}

// Independent chains of multiply-then-add on vectors V, no fused
// multiply-add (this file is built with -ffp-contract=off), as the engine
// computes. Each chain has its own weight, and the weights and the input
// are hidden from the compiler every round, so that every product is
// computed. Inlined into a caller built for the vectors' width.
constexpr int kChains = 6;

template <typename V>
[[gnu::always_inline]] inline float mul_add_chains(long rounds) {
  V w0 = V{} + 1.0000001f, w1 = V{} + 1.0000002f, w2 = V{} + 1.0000003f, w3 = V{} + 1.0000004f,
    w4 = V{} + 1.0000005f, w5 = V{} + 1.0000006f, x = V{} + 0.9999999f;
  V a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {};
  for (long r = 0; r < rounds; ++r) {
    a0 = a0 + w0 * x;
    a1 = a1 + w1 * x;
    a2 = a2 + w2 * x;
    a3 = a3 + w3 * x;
    a4 = a4 + w4 * x;
    a5 = a5 + w5 * x;
    asm volatile("" : "+v"(w0), "+v"(w1), "+v"(w2), "+v"(w3), "+v"(w4), "+v"(w5), "+v"(x));
  }
  return a0[0] + a1[0] + a2[0] + a3[0] + a4[0] + a5[0];
}

using Floats8 = float __attribute__((vector_size(32)));
using Floats16 = float __attribute__((vector_size(64)));

__attribute__((target("avx2"))) float mul_add_chains_8(long rounds) { return mul_add_chains<Floats8>(rounds); }

// With 16-lane registers, as the AVX-512 kernels compute.
__attribute__((target("avx512f"))) float mul_add_chains_16(long rounds) { return mul_add_chains<Floats16>(rounds); }

// Multiply-add pairs per second on all threads at once, with the register
// width of the kernel set in use.
double peak_mul_add(unsigned threads) {
  const bool wide = &mb::model::kernels() == mb::model::avx512_kernels();
  constexpr long kRounds = 50'000'000;
  std::atomic<bool> go{false};
  std::atomic<float> sink{0.0f};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!go.load()) {
      }
      sink.store(wide ? mul_add_chains_16(kRounds) : mul_add_chains_8(kRounds));
    });
  }
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : workers) t.join();
  return kChains * (wide ? 16.0 : 8.0) * kRounds * threads / seconds_since(start);
}

// Multiply-adds of one prompt token through the layers (the output matrix
// runs once per prompt and attention is small beside them).
double mul_adds_per_token(const mrm_model& m) {
  double total = 0;
  for (const auto& L : m.layers) {
    for (const mb::model::Matrix* w : {&L.wq, &L.wk, &L.wv, &L.wo, &L.w_gate, &L.w_up, &L.w_down}) {
      total += static_cast<double>(w->rows) * w->cols;
    }
  }
  return total;
}

std::size_t matrix_bytes(const mb::model::Matrix& m) {
  if (m.half != nullptr) return static_cast<std::size_t>(m.rows) * m.cols * 2;
  return m.row_bytes * m.rows;
}

// Bytes of weights one decode step reads.
std::size_t bytes_per_token(const mrm_model& m) {
  std::size_t total = matrix_bytes(m.output);
  for (const auto& L : m.layers) {
    for (const mb::model::Matrix* w : {&L.wq, &L.wk, &L.wv, &L.wo, &L.w_gate, &L.w_up, &L.w_down}) total += matrix_bytes(*w);
  }
  return total;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The process's peak resident memory in kB (VmHWM), or -1.
long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) best = v[i] > v[best] ? i : best;
  return best;
}

std::vector<int32_t> chat_prompt(const mrm_model& m) {
  std::vector<int32_t> out;
  auto text = [&](const char* t) {
    int32_t ids[512];
    const int32_t n = mrm_tokenize(&m, t, std::strlen(t), ids, 512);
    out.insert(out.end(), ids, ids + std::max(n, 0));
  };
  out.push_back(m.im_start);
  text("system\nYou are the school's helpful assistant.");
  out.push_back(m.im_end);
  text("\n");
  out.push_back(m.im_start);
  text("user\nWhen does the library open tomorrow?");
  out.push_back(m.im_end);
  text("\n");
  out.push_back(m.im_start);
  text("assistant\n");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: model_bench MODEL DECODE_TOKENS IDS_OUT\n");
    return 2;
  }
  const int decode = std::atoi(argv[2]);
  // MODEL_BENCH_KERNELS=avx2 measures the AVX2 set on a processor that has
  // a better one, as a machine without AVX-512 would run.
  if (const char* wanted = std::getenv("MODEL_BENCH_KERNELS"); wanted != nullptr) {
    const mb::model::Kernels* set = std::strcmp(wanted, "avx2") == 0     ? mb::model::avx2_kernels()
                                    : std::strcmp(wanted, "scalar") == 0 ? &mb::model::scalar_kernels()
                                                                         : nullptr;
    if (set == nullptr) {
      std::fprintf(stderr, "model_bench: the kernel set %s is not available here\n", wanted);
      return 2;
    }
    mb::model::use_kernels(*set);
  }
  const unsigned threads = std::min(kMaxThreads, usable_cores());

  char message[256] = {};
  auto start = Clock::now();
  mrm_model* model = mrm_load(argv[1], message, sizeof message);
  const double load = seconds_since(start);
  if (model == nullptr) {
    std::fprintf(stderr, "model_bench: %s\n", message);
    return 1;
  }
  std::printf("kernels %s\nthreads %u\nload_s %.3f\n", mb::model::kernels().name, threads, load);
  const std::vector<int32_t> prompt = chat_prompt(*model);
  std::ofstream ids(argv[3]);
  for (int32_t id : prompt) ids << id << ' ';
  ids.close();
  mrm_session* session = mrm_session_new(model, static_cast<int32_t>(prompt.size()) + decode + 16);

  // Warm the pool and the page tables once, then measure.
  mrm_session_feed(session, prompt.data(), 1);
  mrm_session_reset(session);
  start = Clock::now();
  mrm_session_feed(session, prompt.data(), static_cast<int32_t>(prompt.size()));
  const double prefill = seconds_since(start);
  std::printf("prefill_tokens %zu\nprefill_s %.3f\nprefill_tok_s %.2f\n", prompt.size(), prefill,
              prompt.size() / prefill);

  start = Clock::now();
  for (int i = 0; i < decode; ++i) {
    const int32_t next = argmax(mrm_session_logits(session), mrm_vocab_size(model));
    mrm_session_feed(session, &next, 1);
  }
  const double decode_s = seconds_since(start);
  const double tok_s = decode / decode_s;
  const std::size_t bytes = bytes_per_token(*model);
  const double macs = mul_adds_per_token(*model);
  std::printf("decode_tokens %d\ndecode_tok_s %.2f\nbytes_per_token %zu\neffective_gb_s %.2f\n", decode, tok_s, bytes,
              bytes * tok_s / 1e9);
  // Before the probes below, which allocate far more than the model.
  std::printf("peak_rss_kb %ld\n", peak_resident_kb());
  mrm_session_free(session);
  mrm_free(model);

  const double peak = peak_mul_add(threads);
  std::printf("mul_add_g_s %.1f\nprefill_ceiling_tok_s %.2f\n", peak / 1e9, peak / macs);

  const double b = bandwidth(threads);
  std::printf("bandwidth_gb_s %.2f\nroofline_tok_s %.2f\nroofline_ratio %.3f\n", b / 1e9, b / bytes,
              bytes * tok_s / b);
  return 0;
}
