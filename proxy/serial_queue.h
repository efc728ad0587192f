// A serial queue on standalone Asio: a strand of an io_context with the pool
// of buffers its connections reuse, and timers whose handlers are guarded by
// a generation number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "proxy/bytes.h"

namespace mb::proxy {

class SerialQueue {
 public:
  using Executor = asio::strand<asio::io_context::executor_type>;

  explicit SerialQueue(asio::io_context& context)
      : strand_(asio::make_strand(context)), buffers_(std::make_shared<BufferPool>()) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Always runs `work` later, never inline, even when called on the queue.
  template <typename F>
  void post(F&& work) {
    asio::post(strand_, std::forward<F>(work));
  }
  bool isCurrent() const { return strand_.running_in_this_thread(); }
  // The owner's mark that this queue carries proxy connections (the VPN
  // helper's queue). A connection's setReadEnabled() runs inline whenever it
  // is called on the connection's own queue, marked or not.
  void markForProxies() { markedForProxies_ = true; }
  bool markedForProxies() const { return markedForProxies_; }
  const Executor& executor() const { return strand_; }
  // The buffers of this queue's connections, for use on the queue. A caller
  // that writes through a connection may take its buffers here: every
  // buffer given to send() comes back here once its bytes have left.
  BufferPool& buffers() { return *buffers_; }
  // For completions that may run after the queue's owner let go of it.
  const std::shared_ptr<BufferPool>& sharedBuffers() const { return buffers_; }

 private:
  Executor strand_;
  std::shared_ptr<BufferPool> buffers_;
  bool markedForProxies_ = false;
};

// One-shot timer on a queue. cancel() and re-arming bump the generation, so
// a handler that already fired and waits in the queue does nothing.
class QueueTimer {
 public:
  explicit QueueTimer(SerialQueue& queue) : timer_(queue.executor()), generation_(std::make_shared<std::uint64_t>(0)) {}
  ~QueueTimer() { cancel(); }
  QueueTimer(const QueueTimer&) = delete;
  QueueTimer& operator=(const QueueTimer&) = delete;

  void arm(std::chrono::steady_clock::duration delay, std::function<void()> fire) {
    const std::uint64_t armed = ++*generation_;
    timer_.expires_after(delay);
    timer_.async_wait([generation = generation_, armed, fire = std::move(fire)](const std::error_code&) {
      if (*generation == armed) {
        ++*generation;
        fire();
      }
    });
  }
  void cancel() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::uint64_t> generation_;
};

}  // namespace mb::proxy
