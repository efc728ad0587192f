// The app's client of the root helper's control socket: one plain HTTP
// request with the session's bearer token, no body, no proxy, a 5-second
// time-out and a 16 KiB reply cap, sent only to a listener that runs as root
// and trusted only when the reply names that listener's pid.
#pragma once

#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"
#include "vpn/control_reply.h"

namespace mb::vpn {

// Sends `method path` with "Authorization: Bearer <token>" and gives the
// reply's JSON object. Each request opens its own connection and checks its
// peer (SO_PEERCRED) before it sends anything. A connect that a full backlog
// turns away (EAGAIN) or that the socket refuses is tried again until the
// time-out passes, so a busy socket alone never fails a request. Throws the transport's
// sentence, kInvalidControlResponse, the JSON reader's errors, or the
// helper's `message` for a status other than 200.
Task<Json> control(std::string method, std::string path, std::string token);

}  // namespace mb::vpn
