// The fair-use ledger file on arbitrary bytes; a ledger it loads must take
// operations at any time and write a file that loads to the same buckets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/core/app_error.h"
#include "helper/fair_use_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    mb::helper::FairUseLedger ledger =
        mb::helper::FairUseLedger::load(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto buckets = ledger.buckets();
    double now = 1767225600;
    if (size >= sizeof(double)) std::memcpy(&now, data, sizeof now);
    ledger.record(1000, now);
    ledger.pace(700000, now, true);
    ledger.pace(400000, now + 0.5, false);
    ledger.total(12345, now);
    if (ledger.throttled(now) && ledger.tokens() < 0) __builtin_trap();
    mb::helper::FairUseLedger again = mb::helper::FairUseLedger::load(ledger.encoded());
    if (again.buckets() != ledger.buckets()) __builtin_trap();
    (void)buckets;
  } catch (const mb::AppError&) {
  }
  return 0;
}
