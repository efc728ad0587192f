// A task started at once, to be awaited later: several requests run side by
// side and are then awaited in a chosen order.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/cancel.h"
#include "base/async/executor.h"
#include "base/async/task.h"

namespace mb {

template <typename T>
class Started {
 public:
  // Starts `task` after the current main-loop callback (as spawn does).
  explicit Started(Task<T> task) : state_(std::make_shared<State>()) { spawn(run(std::move(task), state_)); }

  bool await_ready() const noexcept { return state_->done; }
  void await_suspend(std::coroutine_handle<> waiting) noexcept { state_->waiting = waiting; }
  T await_resume() {
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

  // Waits until the task has finished, dropping its outcome.
  Task<void> settled() {
    try {
      (void)co_await *this;
    } catch (...) {
    }
  }

 private:
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiting;  // the one awaiting coroutine, if it waits
  };

  static Task<void> run(Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    if (auto waiting = std::exchange(state->waiting, {})) detail::resumeOnMainContext(waiting);
  }

  std::shared_ptr<State> state_;  // shared with the running frame
};

// Awaits `required` in order and gives their values. The first failure
// cancels `cancel`, waits until the rest of `required` and every task of
// `others` have finished (their outcomes are dropped), and is rethrown, so
// nothing started is left running behind a failed whole.
template <typename T>
Task<std::vector<T>> awaitAllOrCancel(std::vector<Started<T>*> required, std::vector<Started<T>*> others,
                                      std::shared_ptr<CancelToken> cancel) {
  std::vector<T> values;
  std::exception_ptr failure;
  std::size_t next = 0;
  while (next < required.size() && !failure) {
    try {
      values.push_back(co_await *required[next]);
    } catch (...) {
      failure = std::current_exception();
    }
    ++next;
  }
  if (!failure) co_return values;
  cancel->cancel();
  for (; next < required.size(); ++next) co_await required[next]->settled();
  for (Started<T>* task : others) co_await task->settled();
  std::rethrow_exception(failure);
}

}  // namespace mb
