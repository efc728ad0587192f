// Release versions: parsing any text, and the order's rules on what parses
// (irreflexive, asymmetric, transitive over three versions).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/core/app_error.h"
#include "updater/semantic_version.h"

namespace {

std::optional<mb::updater::SemanticVersion> parse(std::string_view text) {
  try {
    return mb::updater::SemanticVersion::parse(text);
  } catch (const mb::AppError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to three versions separated by blanks.
  std::optional<mb::updater::SemanticVersion> v[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = input.find(' ', start);
    v[i] = parse(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (v[0] && v[0].value() < v[0].value()) std::abort();
  if (v[0] && v[1] && v[0].value() < v[1].value() && v[1].value() < v[0].value()) std::abort();
  if (v[0] && v[1] && v[2] && v[0].value() < v[1].value() && v[1].value() < v[2].value() &&
      !(v[0].value() < v[2].value())) {
    std::abort();
  }
  return 0;
}
