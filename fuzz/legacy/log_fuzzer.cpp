// A write-ahead log: split into records, each decoded as a write batch into
// the live key map. The first byte chooses whether an incomplete tail is
// allowed, as for a log, or refused, as for the manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/legacy/refusals.h"
#include "legacy/live_keys.h"
#include "legacy/log_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  mb::legacy::fuzz::decode([&] {
    const mb::legacy::LogRecords records = mb::legacy::splitLog(file, (data[0] & 1) != 0);
    mb::legacy::LiveKeys keys;
    for (const auto& record : records.values) mb::legacy::decodeBatch(record, keys);
  });
  return 0;
}
