#include "model/kernels.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>

#include "model/kernels_x86.h"
#endif

namespace mb::model {

#if defined(__x86_64__)
namespace {

// AVX2 and F16C, and an operating system that saves the YMM registers.
bool cpu_has_avx2_f16c() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_AVX) || !(c & bit_F16C) || !(c & bit_OSXSAVE)) return false;
  uint32_t xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6) != 0x6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX2) != 0;
}

// AVX-512 F, BW, VL, DQ and VBMI, and an operating system that saves the
// mask and ZMM registers as well as the YMM ones.
bool cpu_has_avx512() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const unsigned needed = bit_AVX512F | bit_AVX512BW | bit_AVX512VL | bit_AVX512DQ;
  if ((b & needed) != needed || !(c & bit_AVX512VBMI)) return false;
  uint32_t xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // Bits 1-2: SSE and YMM state; 5-7: opmask, upper ZMM halves, ZMM16-31.
  return (xcr0_lo & 0xE6) == 0xE6;
}

}  // namespace
#endif

const Kernels* avx2_kernels() {
#if defined(__x86_64__)
  static const bool supported = cpu_has_avx2_f16c();
  if (supported) return &avx2_kernel_set();
#endif
  return nullptr;
}

const Kernels* avx512_kernels() {
#if defined(__x86_64__)
  // Needs the AVX2 set too: it lends the kernels it does not replace.
  static const bool supported = avx2_kernels() != nullptr && cpu_has_avx512();
  if (supported) return &avx512_kernel_set();
#endif
  return nullptr;
}

namespace {

std::atomic<const Kernels*>& active() {
  static std::atomic<const Kernels*> set{[] {
    if (const Kernels* best = avx512_kernels()) return best;
    if (const Kernels* best = avx2_kernels()) return best;
    return &scalar_kernels();
  }()};
  return set;
}

}  // namespace

const Kernels& kernels() { return *active().load(std::memory_order_relaxed); }

void use_kernels(const Kernels& set) { active().store(&set, std::memory_order_relaxed); }

}  // namespace mb::model
