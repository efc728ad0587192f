// The service notice file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto notice = mb::services::parseNotice(input)) {
    if (notice->id.empty() || input.size() > mb::services::kNoticeMaxBytes) std::abort();
    // What is stored reads back the same.
    if (mb::services::Notice::fromStored(notice->toJson()) != notice) std::abort();
  }
  return 0;
}
