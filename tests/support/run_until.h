// mb::test::runUntil: running a task to its end without GTK, for tests.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <stdexcept>

#include "base/async/task.h"
#include "tests/support/time_scale.h"

namespace mb::test {

namespace detail {
// Owning the default main context meanwhile, resumes `frame` and iterates
// the context until the frame is done or `timeout` passes; false on time-out.
inline bool driveUntilDone(std::coroutine_handle<> frame, std::chrono::milliseconds timeout) {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) throw std::runtime_error("Another thread owns the main context.");
  bool expired = false;
  guint alarm = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(timeout.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  frame.resume();
  while (!frame.done() && !expired) g_main_context_iteration(context, TRUE);
  if (!expired) g_source_remove(alarm);
  g_main_context_release(context);
  return frame.done();
}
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
