// The signed-manifest reader past its signature check: the envelope, the
// payload's fields, and the eligibility decision on what it accepts. The
// first byte picks whether the signature counts as valid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/app_error.h"
#include "updater/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool valid = data[0] & 1;
  const std::string_view envelope(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const mb::updater::UpdateManifest manifest = mb::updater::UpdateManifest::parse(
        envelope, [valid](std::string_view, std::string_view signature) { return valid && signature.size() == 64; });
    (void)manifest.file("x64");
    (void)manifest.eligible("1.0.0", true, {"2.0.0"}, "2.36");
    (void)manifest.eligible("1.0.0", false, {}, "2.36.1");
  } catch (const mb::AppError&) {
  }
  return 0;
}
