// A task started at once, to be awaited later: several requests run side by
// side and are then awaited in a chosen order.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/executor.h"
#include "base/async/task.h"

namespace mb::school {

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

}  // namespace mb::school
