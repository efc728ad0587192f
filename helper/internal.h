// Clocks of the helper runtime.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace mb::helper {

// The monotonic clock in milliseconds (it stops during suspend), for the
// packet engine.
inline std::uint64_t monotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Seconds since 1970 with the fraction, for the fair-use ledger.
inline double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace mb::helper
