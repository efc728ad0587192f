// Chromium's encoded texts and data keys: a text that decodes is valid
// UTF-8, and the key filter agrees with the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/core/unicode.h"
#include "fuzz/legacy/refusals.h"
#include "legacy/chromium_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mb::legacy::fuzz::decode([&] {
    if (!mb::isValidUtf8(mb::legacy::decodeText(bytes))) std::abort();
  });
  mb::legacy::fuzz::decode([&] {
    const std::string key = std::string(mb::legacy::kDataPrefix) + std::string(bytes);
    if (mb::legacy::keepsKey(key) != mb::legacy::isKnownName(mb::legacy::decodeText(bytes))) std::abort();
  });
  return 0;
}
