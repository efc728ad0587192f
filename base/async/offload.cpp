/*
 * Jobs pass through one locked queue to detached threads that loop until the process ends. They
 * start in submission order but may finish in another.
 */
#include "base/async/offload.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mb::detail {
namespace {

class Pool {
 public:
  Pool() {
    for (std::size_t i = 0; i < kOffloadThreads; ++i) {
      std::thread([this] { work(); }).detach();
    }
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate catches jobs queued before the wait began, and spurious wake-ups.
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs unlocked, so a blocking job delays neither submitters nor idle workers. An exception
      // escaping here would terminate the process.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
};

}  // namespace

void submitToPool(std::function<void()> job) {
  // Never destroyed: the workers may still wait on it while the process exits.
  static Pool* pool = new Pool();
  pool->submit(std::move(job));
}

}  // namespace mb::detail
