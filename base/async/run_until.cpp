/*
 * Drives a coroutine by iterating the main context on the calling thread, with a timer that bounds
 * the wait and wakes a blocked iteration.
 */
#include "base/async/run_until.h"

#include <glib.h>

namespace mb::test::detail {

bool driveUntilDone(std::coroutine_handle<> frame, std::chrono::milliseconds timeout) {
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
  // A fired alarm has removed itself; a pending one must go before the flag it points to leaves
  // scope.
  if (!expired) g_source_remove(alarm);
  g_main_context_release(context);
  return frame.done();
}

}  // namespace mb::test::detail
