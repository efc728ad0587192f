// The sentence a call fails with, for table tests of failure paths.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/core/app_error.h"

namespace mb::test {

// The description of what `call` throws (an AppError's sentence, or a
// standard exception's text), or "" when it returns normally.
inline std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return describe(std::current_exception());
  }
  return "";
}

}  // namespace mb::test
