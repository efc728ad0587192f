// A manifest: split without an incomplete tail, every record applied as a
// version edit; the whole input is also applied as one edit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/legacy/refusals.h"
#include "legacy/log_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mb::legacy::fuzz::decode([&] {
    mb::legacy::TableInventory inventory;
    mb::legacy::applyEdit(bytes, inventory);
  });
  mb::legacy::fuzz::decode([&] {
    mb::legacy::TableInventory inventory;
    for (const auto& record : mb::legacy::splitLog(bytes, false).values) mb::legacy::applyEdit(record, inventory);
  });
  return 0;
}
