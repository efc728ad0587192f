#include "model/kernels.h"

#include <atomic>

namespace mrm {

#if defined(__x86_64__)
const Kernels& avx2_kernel_set();
#endif

const Kernels* avx2_kernels() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")) return &avx2_kernel_set();
#endif
  return nullptr;
}

namespace {

std::atomic<const Kernels*>& active() {
  static std::atomic<const Kernels*> set{[] {
    const Kernels* best = avx2_kernels();
    return best != nullptr ? best : &scalar_kernels();
  }()};
  return set;
}

}  // namespace

const Kernels& kernels() { return *active().load(std::memory_order_relaxed); }

void use_kernels(const Kernels& set) { active().store(&set, std::memory_order_relaxed); }

}  // namespace mrm
