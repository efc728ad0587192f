// Generation counters: recognising superseded asynchronous work.
//
//   auto gen = loads_.next();
//   auto page = co_await fetch(...);
//   loads_.check(gen);  // throws CancelledError when a newer load began
//
// Main context only, so a plain integer suffices.
#pragma once

#include <cstdint>

#include "base/core/app_error.h"

namespace mb {

class Generation {
 public:
  // Starts new work, superseding all earlier work.
  std::uint64_t next() noexcept { return ++value_; }
  // Supersedes earlier work without starting any.
  void invalidate() noexcept { ++value_; }
  bool current(std::uint64_t generation) const noexcept { return generation == value_; }
  void check(std::uint64_t generation) const {
    if (!current(generation)) throw CancelledError();
  }
  std::uint64_t value() const noexcept { return value_; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace mb
