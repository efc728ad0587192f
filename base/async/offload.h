// offload(): blocking work on a fixed pool of worker threads.
//
//   std::string out = co_await mb::offload([path, args] { return run(path, args); });
//
// The function runs on one of kOffloadThreads threads; its result or
// exception comes back to the awaiting coroutine, which resumes on the
// default main context. The function must not touch main-context state.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/executor.h"

namespace mb {

// Blocking calls (the keyring's prompts, file work) share this many threads:
// enough that one waiting prompt holds back nothing else, few enough to
// stay out of the page's way.
inline constexpr std::size_t kOffloadThreads = 4;

namespace detail {

// Queues `job` for the pool; the pool is created on first use and lives
// until the process ends.
void submitToPool(std::function<void()> job);

template <typename F, typename R = std::invoke_result_t<F&>>
class Offload {
 public:
  explicit Offload(F function) : function_(std::move(function)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    submitToPool([this, waiting] {
      try {
        if constexpr (std::is_void_v<R>) {
          function_();
        } else {
          value_.emplace(function_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      resumeOnMainContext(waiting);
    });
  }
  R await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  struct Nothing {};
  F function_;
  std::optional<std::conditional_t<std::is_void_v<R>, Nothing, R>> value_;
  std::exception_ptr error_;
};

}  // namespace detail

template <typename F>
detail::Offload<F> offload(F function) {
  return detail::Offload<F>(std::move(function));
}

}  // namespace mb
