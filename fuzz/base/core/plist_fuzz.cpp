// The strict Info.plist reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/app_error.h"
#include "base/core/plist.h"

// Hands the whole input to parsePlist once and drops the result; an AppError counts as a refusal,
// while other exceptions escape.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    mb::parsePlist(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const mb::AppError&) {
  }
  return 0;
}
