/*
 * Turns GLib main-loop sources into a one-shot coroutine wait and a repeating callback. In both,
 * source_ holds the id of the pending source and 0 means nothing is left to remove.
 */
#include "base/async/timer.h"

#include <utility>

#include "base/core/app_error.h"

namespace mb {

Sleep::~Sleep() {
  if (source_ != 0) g_source_remove(source_);
}

void Sleep::await_suspend(std::coroutine_handle<> waiting) {
  waiting_ = waiting;
  source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay_.count()), &Sleep::fire, this, nullptr);
  if (cancel_) {
    // Cancelling swaps the timeout for an idle source, so the coroutine resumes from the main loop
    // and not inside the canceller's call.
    registration_ = cancel_->onCancel([this] {
      g_source_remove(source_);
      source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Sleep::fire, this, nullptr);
    });
  }
}

void Sleep::await_resume() const {
  if (cancel_) cancel_->check();
}

gboolean Sleep::fire(gpointer self) {
  auto* sleep = static_cast<Sleep*>(self);
  // GLib drops this source on return, so the id is cleared before resuming: a destructor run by
  // the coroutine must not remove it again.
  sleep->source_ = 0;
  sleep->registration_.reset();
  sleep->waiting_.resume();  // may destroy *sleep
  return G_SOURCE_REMOVE;
}

struct Timer::State {
  std::function<void()> tick;
};

Timer::Timer(std::chrono::milliseconds interval, std::function<void()> tick) {
  auto* state = new State{std::move(tick)};
  source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()),
      [](gpointer data) -> gboolean {
        // GLib keeps the State alive until this dispatch returns, even when
        // the tick removes the source.
        std::function<void()> tick = static_cast<State*>(data)->tick;
        tick();
        return G_SOURCE_CONTINUE;
      },
      state, [](gpointer data) { delete static_cast<State*>(data); });
}

void Timer::stop() {
  if (source_ != 0) g_source_remove(std::exchange(source_, 0));
}

}  // namespace mb
