// The transform over arbitrary texts: the input is cut at 0xFF bytes into
// the texts of the six known names, in order (an empty piece is an absent
// name). A result must always be writable to the state store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/core/json_util.h"
#include "fuzz/legacy/refusals.h"
#include "legacy/chromium_text.h"
#include "legacy/migration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> values;
  for (std::string_view name : mb::legacy::kKnownNames) {
    const std::size_t cut = rest.find('\xff');
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) values.emplace(name, piece);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  mb::legacy::fuzz::decode([&] {
    const mb::LegacyImport result = mb::legacy::transform(values);
    if (!mb::isWritableJson(result.entries)) std::abort();
  });
  return 0;
}
