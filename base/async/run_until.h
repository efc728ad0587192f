// mb::test::runUntil: running a task to its end without GTK, for tests.
#pragma once

#include <chrono>
#include <coroutine>
#include <stdexcept>

#include "base/async/task.h"
#include "tests/support/time_scale.h"

namespace mb::test {

namespace detail {
// Owning the default main context meanwhile, resumes `frame` and iterates
// the context until the frame is done or `timeout` passes; false on time-out.
bool driveUntilDone(std::coroutine_handle<> frame, std::chrono::milliseconds timeout);
}  // namespace detail

// Starts `task` at once and iterates the default main context until the
// task ends, then gives its result or rethrows its exception. Throws
// std::runtime_error when `timeout` (an idle machine's bound, stretched by
// the tests' time scale) passes first; the unfinished frame is then left
// alone, since something may still resume it.
template <typename T>
T runUntil(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto handle = task.release();
  if (!detail::driveUntilDone(handle, scaled(timeout))) {
    throw std::runtime_error("The task did not finish in time.");
  }
  struct Destroy {
    decltype(handle) frame;
    ~Destroy() { frame.destroy(); }
  } destroy{handle};
  return handle.promise().take();
}

}  // namespace mb::test
