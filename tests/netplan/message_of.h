// The sentence an operation fails with, for table tests of failure paths.
#pragma once

#include <functional>
#include <string>

#include "base/core/app_error.h"

namespace mb::netplan {

// The AppError message thrown by `operation`, or "" when it succeeds.
inline std::string messageOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const AppError& e) {
    return e.message();
  }
  return "";
}

}  // namespace mb::netplan
