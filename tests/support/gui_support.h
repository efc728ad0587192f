// Test support for tests with a real GTK and WebKitGTK: driving the main
// loop and holding coroutines until the test lets them go.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/time_scale.h"

namespace mb::test {

// Iterates the default main context until `done` holds or `timeout` (an
// idle machine's bound, stretched by the time scale) passes; returns whether
// `done` held.
inline bool loopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // Wakes the loop at least every 20 ms so the deadline is noticed.
  guint tick = g_timeout_add(20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

// Iterates the main loop for a fixed time (used only where the test must
// show that something does NOT happen).
inline void loopFor(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  loopUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, time + std::chrono::seconds(1));
}

// Coroutines wait at a gate until the test opens it; each open lets the
// earliest waiter go.
class Gate {
 public:
  auto wait() {
    struct Awaiter {
      Gate* gate;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { gate->waiting_.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }
  std::size_t waiting() const { return waiting_.size(); }
  // Resumes the earliest waiter from the main loop.
  void openOne() {
    if (waiting_.empty()) return;
    auto* handle = new std::coroutine_handle<>(waiting_.front());
    waiting_.erase(waiting_.begin());
    g_idle_add(
        [](gpointer data) {
          auto* h = static_cast<std::coroutine_handle<>*>(data);
          h->resume();
          delete h;
          return G_SOURCE_REMOVE;
        },
        handle);
  }
  void openAll() {
    while (!waiting_.empty()) openOne();
  }

 private:
  std::vector<std::coroutine_handle<>> waiting_;
};

// Presses a key chord (xdotool's names, such as "ctrl+w") on the window that
// has the keyboard focus, through the X server. Throws when xdotool fails.
inline void pressKeys(const char* chord) {
  const char* argv[] = {"/usr/bin/xdotool", "key", "--clearmodifiers", chord, nullptr};
  gint status = -1;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                    nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, &error)) {
    std::string message = error != nullptr ? error->message : "";
    g_clear_error(&error);
    throw std::runtime_error("xdotool failed: " + message);
  }
}

// Writes a fixture folder of named files.
inline void writeFiles(const std::filesystem::path& dir, const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((dir / name).parent_path());
    writeFile(dir / name, bytes);
  }
}

}  // namespace mb::test
