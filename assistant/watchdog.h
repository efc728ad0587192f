// Watchdog: stops a worker that takes too long over one question.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace mb::assistant {

class WorkerClient;

// Calls `stop()` on the client once `limit` has passed, from a thread of its
// own, unless the watchdog is destroyed first. Destroying it disarms it and
// waits for its thread, on every way out of the guarded question.
class Watchdog {
 public:
  Watchdog(std::weak_ptr<WorkerClient> client, std::chrono::milliseconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace mb::assistant
