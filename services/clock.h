// The wall clock, as an interface so that tests can set the time.
#pragma once

#include <chrono>

#include "base/core/internet_time.h"

namespace mb::services {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace mb::services
