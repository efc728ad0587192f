// The recovery journal decoder on arbitrary bytes; a journal it accepts must
// encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/app_error.h"
#include "netplan/journal_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    mb::netplan::Journal journal =
        mb::netplan::decodeJournal(std::string_view(reinterpret_cast<const char*>(data), size));
    if (mb::netplan::decodeJournal(mb::netplan::encodeJournal(journal)) != journal) __builtin_trap();
  } catch (const mb::AppError&) {
  }
  return 0;
}
