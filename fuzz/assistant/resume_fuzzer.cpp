// The download's outside data: a resume record read back from disk and a
// Content-Range value from a server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assistant/resume_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto record = mb::assistant::parseResumeRecord(bytes)) {
    // A record we read writes back as one that reads the same.
    if (mb::assistant::parseResumeRecord(mb::assistant::formatResumeRecord(*record)) != record) __builtin_trap();
  }
  if (auto range = mb::assistant::parseContentRange(bytes)) {
    if (range->first > range->last || range->last >= range->total) __builtin_trap();
  }
  return 0;
}
