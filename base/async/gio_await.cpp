/*
 * Turns a failed GIO call's error into an exception object for the awaiter to rethrow.
 */
#include "base/async/gio_await.h"

#include <string>

#include "base/core/app_error.h"

namespace mb::detail {

std::exception_ptr takeGError(GError* error) {
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  std::string message = error->message != nullptr ? error->message : "";
  // This also frees the message, hence the copy above.
  g_error_free(error);
  if (cancelled) return std::make_exception_ptr(CancelledError());
  return std::make_exception_ptr(AppError(std::move(message)));
}

}  // namespace mb::detail
