// What the app accepts from the root helper's control socket: the reply's
// size, form and status, and a reply that names the process the kernel says
// listens (the client checks that this listener runs as root).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/json_util.h"

namespace mb::vpn {

// The helper answers at once; a request waits at most this long.
inline constexpr std::chrono::seconds kControlTimeout{5};
// A status reply is a few hundred bytes; more is not our helper.
inline constexpr std::size_t kMaxControlReply = 16384;

inline constexpr const char* kInvalidControlResponse = "Invalid native VPN control response.";
inline constexpr const char* kHelperRejected = "The native VPN helper rejected the request.";
inline constexpr const char* kCannotReachHelper = "Could not connect to the native VPN helper.";
inline constexpr const char* kControlTimedOut = "The request timed out.";

// The reply rules after the transfer: the size cap, a JSON object, and the
// status. Throws as control() does.
Json interpretControlReply(long status, std::string_view body);

// Throws kInvalidControlResponse unless the reply's `pid` is the listening
// process `peerPid` (from SO_PEERCRED): the helper that answers is the one
// whose status the app records.
void requireReplyFromPeer(const Json& reply, std::int32_t peerPid);

}  // namespace mb::vpn
