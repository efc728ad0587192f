/*
 * Builds the argument lists for the macOS routing, network service and resolver tools, and parses
 * the text those tools print; it runs nothing itself. Route answers and service details both pass
 * through fields(), which turns "key: value" lines into a RouteInfo. The parsers of routes,
 * service names and DNS servers throw on text they do not recognise, so that an odd answer is not
 * recorded as a setting to restore later.
 */
#include "netplan/macos_text.h"

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "netplan/internal.h"

namespace mb::netplan::macos {
namespace {

constexpr const char* kRoute = "/sbin/route";
constexpr const char* kNetworkSetup = "/usr/sbin/networksetup";
constexpr std::string_view kNoDnsPrefix = "There aren't any DNS Servers set on ";

const char* familyWord(int family) { return family == 4 ? "-inet" : "-inet6"; }

// Used for both adding and deleting, so a delete names the same next hop as the add. With a
// gateway, -ifp pins the outgoing interface; without one, the interface itself is the next hop.
void appendNextHop(std::vector<std::string>& args, const Route& route) {
  if (route.gateway) {
    args.insert(args.end(), {*route.gateway, "-ifp", route.interface});
  } else {
    args.insert(args.end(), {"-interface", route.interface});
  }
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  for (std::string& line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(std::move(line));
  }
  return result;
}

}  // namespace

Command routeGet(int family, const std::string& target) {
  return {kRoute, {"-n", "get", familyWord(family), target}};
}

Command routeAdd(const Route& route) {
  Command command{kRoute, {"-n", "add", familyWord(route.family), route.isHost() ? "-host" : "-net",
                           route.target(), "-static", "-proto2"}};
  appendNextHop(command.args, route);
  return command;
}

// Carries no ownership flag, so the command itself cannot tell the plan's route from another's.
// Callers must prove ownership with owns() first, as NetworkPlan::restoreLocked() does.
Command routeDelete(const Route& route) {
  Command command{kRoute, {"-n", "delete", familyWord(route.family), route.isHost() ? "-host" : "-net",
                           route.target()}};
  appendNextHop(command.args, route);
  return command;
}

Command cloneDelete(const RouteInfo& clone, const Route& route) {
  Command command{kRoute, {"-n", "delete", familyWord(route.family), "-host", route.target()}};
  // A scoped entry is separate from the unscoped route to the same host, so the delete must name
  // the scope. That is the clone's interface, while -ifp below takes the planned route's.
  if (clone.hasFlag("IFSCOPE")) command.args.insert(command.args.end(), {"-ifscope", clone.value("interface")});
  if (route.gateway) command.args.insert(command.args.end(), {*route.gateway, "-ifp", route.interface});
  return command;
}

Command listServices() { return {kNetworkSetup, {"-listallnetworkservices"}}; }

Command serviceInfo(const std::string& service) { return {kNetworkSetup, {"-getinfo", service}}; }

Command getDnsServers(const std::string& service) { return {kNetworkSetup, {"-getdnsservers", service}}; }

Command setDnsServers(const std::vector<std::string>& servers, const std::string& service) {
  Command command{kNetworkSetup, {"-setdnsservers", service}};
  // Restoring a service that had no servers passes an empty list, and networksetup expects the
  // word in place of addresses: "-setdnsservers Wi-Fi Empty".
  if (servers.empty()) {
    command.args.push_back("Empty");
  } else {
    command.args.insert(command.args.end(), servers.begin(), servers.end());
  }
  return command;
}

Command flushCache() { return {"/usr/bin/dscacheutil", {"-flushcache"}}; }

// Without -HUP, killall would send the terminating signal instead of asking for a reload.
Command reloadResolver() { return {"/usr/bin/killall", {"-HUP", "mDNSResponder"}}; }

RouteInfo fields(std::string_view text) {
  RouteInfo info;
  // Any newline character ends a line, including a lone CR.
  std::string normalized(text);
  for (char& c : normalized) {
    if (c == '\r') c = '\n';
  }
  for (const std::string& line : split(normalized, '\n')) {
    // Splitting at the first colon keeps IPv6 values whole: "gateway: fe80::1" gives the key
    // "gateway" and the value "fe80::1".
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    info.fields[trimHorizontal(std::string_view(line).substr(0, colon))] =
        trimHorizontal(std::string_view(line).substr(colon + 1));
  }
  return info;
}

bool isMissingRouteDiagnostic(std::string_view text) {
  std::string folded = asciiLower(text);
  for (const char* phrase : {"not in table", "not found", "route has not been found", "network is unreachable",
                             "no route to host"}) {
    if (folded.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::optional<RouteInfo> parseLookup(int status, std::string_view output) {
  // Tested before the status, so that a failing exit with "not in table" still means no route and
  // not an error.
  if (isMissingRouteDiagnostic(output)) return std::nullopt;
  if (status != 0) throw AppError("Could not inspect the existing routing table.");
  RouteInfo info = fields(output);
  // Later ownership checks depend on these three fields. A gateway is not demanded, since a route
  // bound to an interface may have none.
  if (info.fields.empty() || !validInterface(info.value("interface")) || info.value("destination").empty() ||
      info.value("flags").empty()) {
    throw AppError("The routing utility returned an unknown route response.");
  }
  return info;
}

std::vector<std::string> parseServiceNames(std::string_view output, bool includeDisabled) {
  std::vector<std::string> names;
  for (const std::string& line : split(output, '\n')) {
    if (line.empty()) continue;
    // This is the heading that explains the asterisk. It has to go before the checks below, or it
    // would be taken for a service name.
    if (line.starts_with("An asterisk")) continue;
    if (line.starts_with("*")) {
      // Restoring asks for disabled services too, as one may have been switched off since the plan
      // changed it: "*Wi-Fi" then yields "Wi-Fi".
      if (includeDisabled) names.push_back(line.substr(1));
      continue;
    }
    names.push_back(line);
  }
  if (names.size() > kMaxServices) throw AppError("Unexpected network service list.");
  for (const std::string& name : names) {
    if (!validService(name)) throw AppError("Unexpected network service list.");
  }
  return names;
}

bool parseServiceActive(std::string_view details) {
  RouteInfo info = fields(details);
  // The value must parse as an address of the right family, so a line such as "IPv6 IP address:
  // none" does not make a service active.
  return (info.has("IP address") && family(info.value("IP address")) == 4) ||
         (info.has("IPv6 IP address") && family(info.value("IPv6 IP address")) == 6);
}

std::vector<std::string> parseDns(std::string_view output) {
  std::string whole = trimSpace(output);
  // The message ends with the service name, so only its start is compared. This is the one answer
  // that yields an empty list.
  if (std::string_view(whole).starts_with(kNoDnsPrefix)) return {};
  std::vector<std::string> servers;
  for (const std::string& line : lines(whole)) {
    std::string entry = trimHorizontal(line);
    if (!entry.empty()) servers.push_back(entry);
  }
  // Blank output throws instead of meaning "no servers"; otherwise a failed read would be
  // journaled as an empty list, and restoring it would clear the user's DNS.
  if (servers.empty() || servers.size() > kMaxDnsServers) throw AppError("Unexpected DNS configuration.");
  for (const std::string& server : servers) {
    if (!family(server)) throw AppError("Unexpected DNS configuration.");
  }
  return servers;
}

}  // namespace mb::netplan::macos
