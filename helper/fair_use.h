// The session's fair-use account: the ledger that counts and paces the
// tunnel's bytes, and its file, saved at checkpoints and whenever the
// throttled state flips.
#pragma once

#include <cstddef>
#include <memory>

#include "helper/fair_use_ledger.h"
#include "helper/fair_use_storage.h"

namespace mb::helper {

class FairUse {
 public:
  // An empty ledger that is never saved (until attach()).
  FairUse() = default;
  FairUse(const FairUse&) = delete;
  FairUse& operator=(const FairUse&) = delete;

  // Keeps the ledger in `store` and loads what it holds. A file that cannot
  // be read or parsed leaves the ledger empty (AppError thrown); the store
  // stays attached and the next save replaces the file.
  void attach(std::unique_ptr<FairUseDirectory> store);
  // Counts bytes the tunnel carried now; a flip of the throttled state is
  // saved at once.
  void record(std::size_t bytes);
  // Saves the ledger when it changed since the last save, or always when
  // forced. A failed save leaves it changed, for the next checkpoint.
  void save(bool force);
  FairUseLedger& ledger() { return ledger_; }

 private:
  FairUseLedger ledger_;
  std::unique_ptr<FairUseDirectory> store_;  // null: nothing is saved
  bool dirty_ = false;                        // changed since the last save
};

}  // namespace mb::helper
