// Waiting on the main context: a one-shot sleep and a repeating timer.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

#include "base/async/cancel.h"

namespace mb {

// The awaitable of sleepFor().
class Sleep {
 public:
  Sleep(std::chrono::milliseconds delay, std::shared_ptr<CancelToken> cancel)
      : delay_(delay), cancel_(std::move(cancel)) {}
  Sleep(Sleep&&) = default;
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  ~Sleep();

  bool await_ready() const noexcept { return cancel_ && cancel_->cancelled(); }
  void await_suspend(std::coroutine_handle<> waiting);
  void await_resume() const;

 private:
  static gboolean fire(gpointer self);

  std::chrono::milliseconds delay_;
  std::shared_ptr<CancelToken> cancel_;  // may be null
  CancelToken::Registration registration_;
  std::coroutine_handle<> waiting_;
  guint source_ = 0;  // pending timeout or cancel source, 0 when none
};

// Resumes after `delay` (even 0: never inline). With a token, cancelling ends
// the wait early with CancelledError.
inline Sleep sleepFor(std::chrono::milliseconds delay, std::shared_ptr<CancelToken> cancel = nullptr) {
  return Sleep(delay, std::move(cancel));
}

// Calls `tick` every `interval` on the main context until stopped or
// destroyed. `tick` may stop or destroy the timer.
class Timer {
 public:
  Timer(std::chrono::milliseconds interval, std::function<void()> tick);
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void stop();
  bool running() const noexcept { return source_ != 0; }

 private:
  struct State;
  guint source_ = 0;  // the GLib timeout; it owns the State
};

}  // namespace mb
