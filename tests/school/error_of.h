// Test support: the message of the AppError a call throws, or "".
#pragma once

#include <functional>
#include <string>

#include "base/core/app_error.h"

namespace mb::test {

inline std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& e) {
    return e.message();
  }
  return "";
}

}  // namespace mb::test
