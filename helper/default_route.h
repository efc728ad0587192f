// The physical default routes, as one text the helper takes before the
// tunnel comes up and compares every 10 seconds: "gateway<TAB>interface"
// rows, IPv4 (sorted), a newline, IPv6 (sorted). Tunnel interfaces and
// routes without a gateway do not count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mb::helper {

inline constexpr const char* kUnknownRouteResponse = "Unknown routing-table response.";
inline constexpr const char* kUnknownDefaultRow = "Unknown default routing-table row.";
inline constexpr const char* kUnknownDefaultInterface = "Unknown default routing-table interface.";
inline constexpr const char* kNoPhysicalDefault = "No physical default route is available.";

// The rows of one `ip -j route show table main default` answer, sorted.
// Throws the sentences above for any other shape.
std::vector<std::string> exactDefaultRows(std::string_view ipJson);

// Both families through /sbin/ip; throws when the tool fails, its answer has
// another shape, or neither family has a physical default route.
std::string defaultFingerprint();

}  // namespace mb::helper
