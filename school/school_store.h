// The school client's keys in the state store: "school" (the signed-in
// account) and "snapshot" (the cached schedule, courses, assignments and
// attendance). No other code writes them.
#pragma once

#include <optional>

#include "base/core/json_util.h"
#include "school/school_service.h"

namespace mb {
class LocalState;
}

namespace mb::school {

class SchoolStore {
 public:
  explicit SchoolStore(LocalState& store) : store_(store) {}

  // The snapshot of a signed-out app: four empty lists. It is also the
  // store's default for "snapshot".
  static Json emptySnapshot();

  // "school" when it is an object holding the two texts.
  std::optional<Account> account() const;
  // "school" as stored (any shape), for the rule that keeps assignments.
  Json accountRecord() const;
  // "snapshot" when it is an object, else an empty object.
  const Json& snapshot() const;

  // Stores the account and its snapshot in one write. Throws.
  void signedIn(const Account& account, Json snapshot);
  // Stores a new snapshot. Throws.
  void setSnapshot(Json snapshot);
  // Removes the account and empties the snapshot in one write. Throws.
  void signedOut();

 private:
  LocalState& store_;
};

}  // namespace mb::school
