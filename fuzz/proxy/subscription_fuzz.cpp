// The subscription reader over any text: it either returns nodes or throws
// AppError, never anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/app_error.h"
#include "proxy/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto nodes = mb::proxy::subscriptionNodes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (nodes.empty()) __builtin_trap();
  } catch (const mb::AppError&) {
  }
  return 0;
}
