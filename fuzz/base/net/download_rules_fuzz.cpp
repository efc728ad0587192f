// The download's outside data: a side file read back from disk and a
// Content-Range value from a server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/net/download_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto record = mb::parseResumeRecord(bytes)) {
    // A record we read writes back as one that reads the same.
    if (mb::parseResumeRecord(mb::formatResumeRecord(*record)) != record) __builtin_trap();
    // A weak tag never guards a range.
    if (auto validator = mb::ifRangeValidator(*record); validator && mb::isWeakEntityTag(*validator) &&
                                                        *validator != record->lastModified) {
      __builtin_trap();
    }
  }
  if (auto range = mb::parseContentRange(bytes)) {
    if (range->first > range->last || range->last >= range->total) __builtin_trap();
  }
  return 0;
}
