#include "base/async/executor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <glib.h>

#include "base/core/app_error.h"

namespace mb {
namespace {

// The frame of a detached task: starts suspended and destroys itself at the end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

Detached runDetached(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
#ifndef NDEBUG
    std::fprintf(stderr, "Marrowby: a detached task failed: %s\n",
                 describe(std::current_exception()).c_str());
#endif
  }
}

gboolean resumeSource(gpointer address) {
  std::coroutine_handle<>::from_address(address).resume();
  return G_SOURCE_REMOVE;
}

}  // namespace

void spawn(Task<void> task) {
  Detached detached = runDetached(std::move(task));
  detail::resumeOnMainContext(detached.handle);
}

void assertMainContext() {
  if (!g_main_context_is_owner(g_main_context_default())) {
    std::fprintf(stderr, "Marrowby: called outside the main context\n");
    std::abort();
  }
}

namespace detail {

// An idle source attached explicitly (rather than g_main_context_invoke) so
// the resumption always happens on the thread that iterates the context,
// never on a worker that happens to acquire it while the loop is idle.
void resumeOnMainContext(std::coroutine_handle<> handle) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &resumeSource, handle.address(), nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace detail
}  // namespace mb
