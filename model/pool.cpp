#include "model/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mb::model {
namespace {

// Busy-wait rounds before a worker sleeps on the futex; a decode step issues
// about two hundred fan-outs, so workers stay awake between them.
constexpr int kSpinRounds = 20000;
// Decoding is bound by memory bandwidth, which eight cores already use up;
// more threads would only wait.
constexpr unsigned kMaxThreads = 8;

inline void relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// Sleeps while *word still holds `expected`.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The cores this process may run on (a machine's cores, or fewer when the
// process is confined to some of them).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
 public:
  Pool() {
    const unsigned cores = usable_cores();
    const unsigned helpers = std::min(kMaxThreads, cores) - 1;
    for (unsigned i = 0; i < helpers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Pool() {
    stop_.store(true);
    epoch_.fetch_add(1);
    futex_wake_all(epoch_);
    for (auto& t : workers_) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void run(void (*fn)(void*, int), void* context, int blocks) {
    std::lock_guard<std::mutex> lock(call_);
    if (workers_.empty()) {
      for (int b = 0; b < blocks; ++b) fn(context, b);
      return;
    }
    fn_ = fn;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    ++generation_;
    ticket_.store(generation_ << 32 | static_cast<uint64_t>(blocks) << 16, std::memory_order_release);
    epoch_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake_all(epoch_);
    claim_and_run();
    while (done_.load(std::memory_order_acquire) < blocks) relax();
  }

 private:
  // Takes blocks of the current job until none is left.
  void claim_and_run() {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    // The job's block count travels in the ticket, so a claim never pairs
    // one job's count with another's blocks.
    while ((t & 0xFFFF) < ((t >> 16) & 0xFFFF)) {
      if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
      fn_(context_, static_cast<int>(t & 0xFFFF));
      done_.fetch_add(1, std::memory_order_release);
      t = ticket_.load(std::memory_order_acquire);
    }
  }

  void work() {
    uint32_t seen = 0;  // the epoch at construction: a worker that starts late still sees every bump
    while (true) {
      int spins = 0;
      while (epoch_.load() == seen && spins < kSpinRounds) {
        relax();
        ++spins;
      }
      while (epoch_.load() == seen) {
        sleepers_.fetch_add(1);
        if (epoch_.load() == seen) futex_wait(epoch_, seen);
        sleepers_.fetch_sub(1);
      }
      seen = epoch_.load();
      if (stop_.load()) return;
      claim_and_run();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex call_;                   // one job at a time
  void (*fn_)(void*, int) = nullptr;  // the current job
  void* context_ = nullptr;
  uint64_t generation_ = 0;             // jobs started (caller only)
  std::atomic<uint64_t> ticket_{0};  // job generation << 32 | blocks << 16 | next block
  std::atomic<int> done_{0};            // blocks finished of the current job
  std::atomic<uint32_t> epoch_{0};      // bumped to wake the workers
  std::atomic<int> sleepers_{0};       // workers in (or entering) futex_wait
  std::atomic<bool> stop_{false};
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void run_blocks(void (*fn)(void* context, int block), void* context, int blocks) {
  pool().run(fn, context, blocks);
}

}  // namespace mb::model
