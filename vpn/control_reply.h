// What the app accepts from the root helper's control port: the reply's
// size, form and status, and a listener that belongs to root (so another
// local user who took the port first cannot impersonate the helper).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json_util.h"

namespace mb::vpn {

inline constexpr std::uint16_t kHelperControlPort = 19098;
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

// The owners (uids) of the LISTEN sockets on the port at 127.0.0.1, 0.0.0.0,
// :: or ::ffff:127.0.0.1, read from /proc/net/tcp or tcp6 text.
std::vector<std::uint32_t> listenerOwners(std::string_view procNetTcp, std::uint16_t port);

// Throws kInvalidControlResponse when a listener on the control port belongs
// to anyone but root (no listener passes: the connection will be refused).
void requireRootListener();

}  // namespace mb::vpn
