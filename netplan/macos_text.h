// The macOS form of the route and DNS commands: argv builders for route,
// networksetup, dscacheutil and killall, and the parsers of their answers.
// Pure functions; the Linux build tests them on fixture text only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netplan/route_model.h"
#include "netplan/tool_runner.h"

namespace mb::netplan::macos {

// At most this many network services and DNS servers per service.
inline constexpr std::size_t kMaxServices = 128;
inline constexpr std::size_t kMaxDnsServers = 32;

Command routeGet(int family, const std::string& target);          // 1
Command routeAdd(const Route& route);                              // 2
Command routeDelete(const Route& route);                           // 3
Command cloneDelete(const RouteInfo& clone, const Route& route);   // 4
Command listServices();                                            // 5
Command serviceInfo(const std::string& service);                   // 6
Command getDnsServers(const std::string& service);                 // 7
Command setDnsServers(const std::vector<std::string>& servers, const std::string& service);  // 8
Command flushCache();                                              // 9
Command reloadResolver();                                          // 10

// "key: value" lines; the key before the first ':', both trimmed of spaces
// and tabs; a later key replaces an earlier one.
RouteInfo fields(std::string_view text);
// The text names a missing route ("not in table", "no route to host", ...).
bool isMissingRouteDiagnostic(std::string_view text);
// A route read's answer: nothing for a missing route; throws
// "Could not inspect the existing routing table." or
// "The routing utility returned an unknown route response.".
std::optional<RouteInfo> parseLookup(int status, std::string_view output);
// The service list; '*' marks a disabled service. Throws
// "Unexpected network service list.".
std::vector<std::string> parseServiceNames(std::string_view output, bool includeDisabled);
// A service is active when it has an IPv4 or IPv6 address in its details.
bool parseServiceActive(std::string_view details);
// The DNS servers of a service; throws "Unexpected DNS configuration.".
std::vector<std::string> parseDns(std::string_view output);

}  // namespace mb::netplan::macos
