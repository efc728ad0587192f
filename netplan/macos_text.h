// The macOS form of the route and DNS commands: argv builders for route,
// networksetup, dscacheutil and killall, and the parsers of their answers.
// Pure functions; the Linux build tests them on fixture text only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netplan/dns_backend.h"
#include "netplan/route_model.h"
#include "netplan/tool_runner.h"

namespace mb::netplan::macos {

// At most this many network services: a Mac lists a handful, and every one
// may become a journal entry.
inline constexpr std::size_t kMaxServices = 128;

// Reads the route the system uses for a target.
Command routeGet(int family, const std::string& target);
// Adds or deletes one of the plan's own routes (static, second protocol flag).
Command routeAdd(const Route& route);
Command routeDelete(const Route& route);
// Deletes a kernel cache clone that hides a host route.
Command cloneDelete(const RouteInfo& clone, const Route& route);
// Lists the network services, and the details of one.
Command listServices();
Command serviceInfo(const std::string& service);
// Reads and sets the DNS servers of a service ("Empty" clears them).
Command getDnsServers(const std::string& service);
Command setDnsServers(const std::vector<std::string>& servers, const std::string& service);
// Empties the directory cache, and makes mDNSResponder reload.
Command flushCache();
Command reloadResolver();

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
