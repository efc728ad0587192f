// The app's client of the root helper's loopback control port: one plain
// HTTP request with the session's bearer token, no body, no proxy, a 5-second
// time-out and a 16 KiB reply cap, trusted only from a root-owned listener.
#pragma once

#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"
#include "vpn/control_reply.h"

namespace mb::vpn {

// Sends `method path` with "Authorization: Bearer <token>" and gives the
// reply's JSON object. Throws the transport's sentence, kInvalidControlResponse,
// the JSON reader's errors, or the helper's `message` for a status other than 200.
Task<Json> control(std::string method, std::string path, std::string token);

}  // namespace mb::vpn
