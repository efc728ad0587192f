/*
 * Counts tunnel bytes in the ledger and writes it to the attached store, at once when a count
 * flips the throttled state, otherwise when save() is called.
 */
#include "helper/fair_use.h"

#include <optional>
#include <string>

#include "helper/internal.h"

namespace mb::helper {

void FairUse::attach(std::unique_ptr<FairUseDirectory> store) {
  store_ = std::move(store);
  if (std::optional<std::string> bytes = store_->read()) ledger_ = FairUseLedger::load(*bytes);
}

void FairUse::record(std::size_t bytes) {
  if (bytes == 0) return;
  const double now = wallSeconds();
  const bool before = ledger_.throttled(now);
  ledger_.record(static_cast<std::int64_t>(bytes), now);
  // Set before the save below, so a failed write leaves the ledger due at the next checkpoint.
  dirty_ = true;
  if (ledger_.throttled(now) != before) save(true);
}

void FairUse::save(bool force) {
  if (!(force || dirty_) || !store_) return;
  try {
    store_->write(ledger_.encoded());
    dirty_ = false;
  } catch (...) {
    // Stays changed; the next checkpoint tries again.
  }
}

}  // namespace mb::helper
