// GioAwait: awaiting any GIO-style `_async` / `_finish` pair.
//
//   GFileInfo* info = co_await mb::GioAwait(
//       [&](GAsyncReadyCallback done, gpointer data) {
//         g_file_query_info_async(file, "standard::size", G_FILE_QUERY_INFO_NONE,
//                                 G_PRIORITY_DEFAULT, token->cancellable(), done, data);
//       },
//       [&](GAsyncResult* result, GError** error) {
//         return g_file_query_info_finish(file, result, error);
//       });
//
// The coroutine resumes inside the ready callback, which the main loop
// dispatches. A GError becomes an AppError with its message, and
// G_IO_ERROR_CANCELLED becomes CancelledError. The caller owns what the
// finish function returns, as GIO documents it.
#pragma once

#include <gio/gio.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace mb {

namespace detail {
// The exception a GError stands for; frees the error.
std::exception_ptr takeGError(GError* error);
}  // namespace detail

template <typename Start, typename Finish>
class GioAwait {
 public:
  using Result = std::invoke_result_t<Finish&, GAsyncResult*, GError**>;

  GioAwait(Start start, Finish finish) : start_(std::move(start)), finish_(std::move(finish)) {}
  GioAwait(const GioAwait&) = delete;
  GioAwait& operator=(const GioAwait&) = delete;
  // A frame destroyed while the call is pending leaves the callback a
  // detached link, which it frees without touching the awaiter.
  ~GioAwait() {
    if (link_) link_->awaiter = nullptr;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    link_ = new Link{this};
    try {
      start_(&GioAwait::ready, link_);
    } catch (...) {
      delete std::exchange(link_, nullptr);
      throw;
    }
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

 private:
  struct Link {
    GioAwait* awaiter;  // null once the awaiter is gone
  };
  struct Nothing {};

  static void ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* link = static_cast<Link*>(data);
    GioAwait* self = link->awaiter;
    delete link;
    if (self == nullptr) return;
    self->link_ = nullptr;
    GError* error = nullptr;
    if constexpr (std::is_void_v<Result>) {
      self->finish_(result, &error);
    } else {
      self->value_.emplace(self->finish_(result, &error));
    }
    if (error != nullptr) self->error_ = detail::takeGError(error);
    self->waiting_.resume();
  }

  Start start_;
  Finish finish_;
  Link* link_ = nullptr;  // owned by the pending callback
  std::coroutine_handle<> waiting_;
  std::optional<std::conditional_t<std::is_void_v<Result>, Nothing, Result>> value_;
  std::exception_ptr error_;
};

}  // namespace mb
