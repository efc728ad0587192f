// What the old-data fuzzers accept as a clean refusal.
#pragma once

#include <exception>

#include "base/core/app_error.h"

namespace mb::legacy::fuzz {

// Runs one decode; an AppError is a refusal, anything else escapes and is
// reported as a crash.
template <typename F>
void decode(F&& f) {
  try {
    f();
  } catch (const AppError&) {
  }
}

}  // namespace mb::legacy::fuzz
