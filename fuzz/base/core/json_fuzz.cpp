// Bounded JSON reading, then writing what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    mb::Json value = mb::jsonObject(bytes, 1 << 16);
    if (mb::isWritableJson(value)) {
      // What we read and can write must read back the same.
      const std::string text = mb::writeJson(value);
      if (mb::jsonObject(text, text.size()) != value) __builtin_trap();
    }
  } catch (const mb::AppError&) {
  }
  return 0;
}
