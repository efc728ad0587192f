// Test support: how long a test may wait for an event before it gives up.
//
// A test waits for the event it expects and never for a fixed time; the
// bound on each wait only ends a test that would otherwise hang. Bounds are
// written for an idle machine and stretched by MARROWBY_TEST_TIME_SCALE
// (a positive number, default kDefaultTimeScale), so the same suite holds
// on a machine that other builds keep busy. The Python peers and tests read
// the same variable through tests/support/time_scale.py (the browser tests
// through time_scale.mjs), and CMake scales
// the ctest TIMEOUT properties by it when the tree is configured.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

namespace mb::test {

// A machine with five runnable processes per core slows a test by about that
// much; four is the default, as idle-machine bounds already leave room.
inline constexpr double kDefaultTimeScale = 4.0;

// The factor from MARROWBY_TEST_TIME_SCALE; the default when it is unset,
// not a finite number, or not positive.
inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("MARROWBY_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return kDefaultTimeScale;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    return (*end == '\0' && value > 0 && std::isfinite(value)) ? value : kDefaultTimeScale;
  }();
  return scale;
}

// `bound` (an idle machine's generous wait) stretched by timeScale().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(bound) * timeScale());
}

// Sleeps in steps of `step` until `done` holds (true) or `bound`, stretched
// by timeScale(), has passed (false). For threads without a main loop; a
// test on the main loop uses loopUntil (gui_support.h) or runUntil.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
                      std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace mb::test
