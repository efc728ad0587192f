// Single-thread speed of the widening matrix-vector kernels, less sensitive
// to a busy machine than whole-model runs: nanoseconds per weight for one
// thread, over a matrix that stays in the second-level cache (the kernel's
// own cost) and over one far larger than the last-level cache (with the
// fetching from memory), for each vector kernel set the processor runs.
// Best of several repetitions, timed in the thread's processor time so that
// time the thread waited for a core is left out.
//   kernel_bench [REPETITIONS]
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/internal.h"
#include "model/kernels.h"
#include "model/quant.h"
#include "tools/gguf_synth/gguf_synth.h"

namespace {

namespace model = mb::model;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A matrix of `rows` rows of `cols` elements, from a pool of random blocks.
std::string random_matrix(uint32_t type, int32_t rows, int32_t cols, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<std::string> pool;
  std::vector<float> x(256);
  for (int i = 0; i < 256; ++i) {
    for (auto& v : x) v = u(rng);
    pool.push_back(gguf_synth::quantize(type, x.data(), 256));
  }
  std::string out;
  const std::size_t blocks = static_cast<std::size_t>(rows) * cols / 256;
  out.reserve(blocks * pool[0].size());
  for (std::size_t b = 0; b < blocks; ++b) out += pool[rng() % pool.size()];
  return out;
}

// Best nanoseconds per weight of matvec over the matrix, one thread.
double ns_per_weight(const model::Kernels& k, const model::Matrix& m, const std::vector<float>& x, int repetitions) {
  std::vector<float> out(m.rows);
  double best = 1e30;
  for (int rep = 0; rep < repetitions; ++rep) {
    const double start = thread_seconds();
    int32_t r = 0;
    for (; r + 4 <= m.rows; r += 4) {
      k.dot_raw_rows4(m.type, m.raw + static_cast<std::size_t>(r) * m.row_bytes, m.row_bytes, x.data(), m.cols,
                      out.data() + r);
    }
    for (; r < m.rows; ++r) out[r] = k.dot_raw(m.type, m.raw + static_cast<std::size_t>(r) * m.row_bytes, x.data(), m.cols);
    const double s = thread_seconds() - start;
    best = std::min(best, s * 1e9 / (static_cast<double>(m.rows) * m.cols));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 20;
  std::mt19937 rng(7);
  std::printf("kernels %s\n", model::kernels().name);
  constexpr int32_t kCols = 1536;
  std::vector<float> x(8960);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& v : x) v = u(rng);
  std::vector<const model::Kernels*> sets;
  for (const model::Kernels* set : {model::avx2_kernels(), model::avx512_kernels()}) {
    if (set != nullptr) sets.push_back(set);
  }
  for (uint32_t type : {uint32_t{gguf_synth::Q4_K}, uint32_t{gguf_synth::Q6_K}}) {
    const uint32_t block_bytes = gguf_synth::block_bytes(type);
    // 64 rows stay in the second-level cache; 65536 rows are 56 to 82 MB.
    for (auto [rows, huge] : {std::pair{64, false}, std::pair{65536, false}, std::pair{65536, true}}) {
      const std::string data = random_matrix(type, rows, kCols, rng);
      model::PageBuffer pages;
      if (!pages.allocate(data.size())) return 1;
      std::memcpy(pages.data(), data.data(), data.size());
      model::Matrix m;
      m.raw = static_cast<const uint8_t*>(huge ? pages.data() : static_cast<const void*>(data.data()));
      m.type = type;
      m.rows = rows;
      m.cols = kCols;
      m.row_bytes = kCols / 256 * block_bytes;
      for (const model::Kernels* set : sets) {
        const double ns = ns_per_weight(*set, m, x, rows > 64 ? std::max(3, repetitions / 10) : repetitions * 20);
        std::printf("%-6s %s %s%s ns_per_weight %.4f weights_g_s %.2f bytes_gb_s %.2f\n", set->name,
                    gguf_synth::type_name(type), rows > 64 ? "memory" : "cached", huge ? " huge pages" : "", ns,
                    1 / ns, block_bytes / 256.0 / ns);
      }
    }
  }
  return 0;
}
