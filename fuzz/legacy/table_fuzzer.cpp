// A table file read into the live key map, and the same bytes decoded as
// one block's contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/legacy/refusals.h"
#include "legacy/live_keys.h"
#include "legacy/table_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mb::legacy::fuzz::decode([&] {
    mb::legacy::LiveKeys keys;
    mb::legacy::readTable(bytes, keys);
  });
  mb::legacy::fuzz::decode([&] {
    std::size_t keys = 0;
    const mb::legacy::BlockEntries entries(bytes);
    entries.forEach([&](std::string_view key, std::string_view) { keys += key.size(); });
    if (keys != entries.keyBytes()) __builtin_trap();
  });
  return 0;
}
