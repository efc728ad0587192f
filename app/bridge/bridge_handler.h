// The native end of the page's requests.
#pragma once

#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb {

// Answers the page's requests: an operation name and its arguments give the
// result, or throw the failure whose sentence the page receives.
class BridgeHandler {
 public:
  virtual ~BridgeHandler() = default;
  virtual Task<Json> invoke(std::string method, Json args) = 0;
};

}  // namespace mb
