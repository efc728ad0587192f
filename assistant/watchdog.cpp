/*
 * Runs a thread that sleeps until the deadline or the destructor's signal, and stops the client
 * only when the deadline passes first.
 */
#include "assistant/watchdog.h"

#include "assistant/worker_client.h"

namespace mb::assistant {

Watchdog::Watchdog(std::weak_ptr<WorkerClient> client, std::chrono::milliseconds limit) {
  // The deadline is computed by the constructing thread, so slow thread start-up does not extend
  // it.
  thread_ = std::thread([this, client = std::move(client), deadline = std::chrono::steady_clock::now() + limit] {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
    }
    if (std::shared_ptr<WorkerClient> running = client.lock()) running->stop();
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    disarmed_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

}  // namespace mb::assistant
