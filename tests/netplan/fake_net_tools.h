// An in-memory routing table and DNS map behind the NetTools and DnsBackend
// interfaces, with fault injection at any call, for deterministic tests of
// every rollback and undo path of the plan.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/app_error.h"
#include "netplan/net_tools.h"
#include "netplan/tool_runner.h"

namespace mb::netplan::fake {

// One row of the routing table. The defaulted equality compares every field, so comparing two
// whole tables also notices a changed flag, owner or row order. Tests fill rows by position in
// brace lists, so the order of the fields matters.
struct FakeRoute {
  int family = 4;
  std::string destination;  // "0.0.0.0" for a default route
  int prefix = 0;
  std::string gateway;  // "" for none
  std::string interface;
  // Shown by info() as the STATIC and PROTO2 flags, and required by deleteOwned(), which passes
  // over a row without it.
  bool owned = false;               // added by the plan (its protocol)
  std::string extraFlags;           // e.g. "STATIC" or "DYNAMIC,REJECT"
  bool operator==(const FakeRoute&) const = default;
};

// Lets a test tell an injected fault from the errors this fake raises by itself, such as a
// duplicate add or a failed delete.
constexpr const char* kInjected = "Injected fault.";

// One object plays both interfaces, so route and DNS calls share one log and one numbering. It is
// copyable: a copy taken before a run is the snapshot that tests compare with afterwards.
class FakeNetTools : public NetTools, public DnsBackend {
 public:
  std::vector<FakeRoute> routes;
  std::map<std::string, std::vector<std::string>> dnsByService;  // every service, in name order
  // Names left out of serviceNames(false). Their servers stay in dnsByService, so dns() and
  // setDNS() still work on them.
  std::set<std::string> disabled;
  std::set<std::string> inactive;
  bool rules = false;
  bool ipv6 = true;
  // Every call, in order ("lookup 4 0.0.0.0/1", "add ...", "setDNS ...").
  std::vector<std::string> calls;
  // Call numbers (1-based, over all calls) that throw kInjected.
  std::set<std::size_t> failCalls;
  // Operation names whose every call throws kInjected.
  std::set<std::string> failOps;
  // Operation names whose next call throws kInjected (once).
  std::set<std::string> failOnce;

  FakeNetTools() {
    // An ordinary machine: an IPv4 default route, its connected subnet, and an IPv6 default route,
    // all on eth0 and none owned by the plan.
    routes = {{4, "0.0.0.0", 0, "192.0.2.1", "eth0", false, ""},
              {4, "192.0.2.0", 24, "", "eth0", false, ""},
              {6, "::", 0, "fe80::1", "eth0", false, ""}};
    dnsByService = {{"Ethernet", {"192.0.2.53"}}};
  }

  std::optional<RouteInfo> lookup(int family, const std::string& target) override {
    record("lookup", std::to_string(family) + " " + target);
    const FakeRoute* found = nullptr;
    if (target == "default") {
      found = findExact(family, family == 4 ? "0.0.0.0" : "::", 0);
    } else if (auto slash = target.find('/'); slash != std::string::npos) {
      found = findExact(family, target.substr(0, slash), std::stoi(target.substr(slash + 1)));
    } else {
      for (const FakeRoute& route : routes) {
        // The strict comparison keeps the earlier row when two prefixes are equally long.
        if (route.family == family && covers(route, target) && (!found || route.prefix > found->prefix)) {
          found = &route;
        }
      }
    }
    if (!found) return std::nullopt;
    return info(*found);
  }

  std::optional<RouteInfo> defaultRoute(int family) override {
    // Goes through lookup(), so it is logged as "lookup 4 default" and is hit by faults set for
    // "lookup".
    std::optional<RouteInfo> answer = lookup(family, "default");
    if (answer && answer->value("interface").starts_with("utun")) {
      throw AppError("The default route belongs to another tunnel. Disconnect it first.");
    }
    return answer;
  }

  void add(const Route& route) override {
    // Recorded before the table changes, so a fault here leaves no row behind.
    record("add", route.target());
    if (findExact(route.family, route.destination, route.prefix)) throw AppError(commandFailedMessage(2));
    routes.push_back({route.family, route.destination, route.prefix, route.gateway.value_or(""), route.interface, true, ""});
    // The confirmation is a second recorded call. A fault in it throws after the row is already in
    // the table, so a caller can't take an exception from add() to mean that nothing was added.
    std::optional<RouteInfo> answer = lookup(route.family, route.target());
    if (!answer || !owns(*answer, route)) {
      throw AppError("The operating system did not confirm the requested owned route.");
    }
  }

  void deleteOwned(const Route& route) override {
    record("delete", route.target());
    // Interface and ownership must match too, so a row for the same destination through another
    // interface is not deleted. The gateway is not compared.
    auto it = std::find_if(routes.begin(), routes.end(), [&](const FakeRoute& r) {
      return r.owned && r.family == route.family && r.destination == route.destination && r.prefix == route.prefix &&
             r.interface == route.interface;
    });
    if (it == routes.end()) throw AppError(commandFailedMessage(2));
    routes.erase(it);
  }

  void removeClone(const RouteInfo& clone, const Route& route) override {
    // Only checks that the clone may be replaced; the rows in routes stay as they are.
    record("removeClone", route.target());
    if (!replaceableClone(clone, route)) throw AppError("The server cache route changed before replacement.");
  }

  bool foreignPolicyRules() override {
    record("rules", "");
    return rules;
  }

  // Not recorded, so it takes no call number and can't be made to fail.
  bool ipv6Enabled() override { return ipv6; }

  DnsBackend& dnsBackend() override { return *this; }

  std::vector<std::string> serviceNames(bool includeDisabled) override {
    record("serviceNames", includeDisabled ? "all" : "enabled");
    std::vector<std::string> names;
    // The map is sorted by name, which fixes the order in which services are listed.
    for (const auto& [name, servers] : dnsByService) {
      if (includeDisabled || !disabled.count(name)) names.push_back(name);
    }
    return names;
  }

  bool serviceActive(const std::string& name) override {
    record("serviceActive", name);
    return !inactive.count(name);
  }

  std::vector<std::string> dns(const std::string& name) override {
    record("dns", name);
    return dnsByService.at(name);
  }

  void setDNS(const std::vector<std::string>& servers, const std::string& name) override {
    // Recorded first, so an injected fault leaves the old servers in place.
    record("setDNS", name);
    dnsByService.at(name) = servers;
  }

  void flush() override { record("flush", ""); }
  void reload() override { record("reload", ""); }

  // Removes one route by destination and prefix, as another program would.
  void removeRoute(int family, const std::string& destination, int prefix) {
    // Bypasses record() and ignores ownership, so it can also take away a row that the plan added.
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [&](const FakeRoute& r) {
                                  return r.family == family && r.destination == destination && r.prefix == prefix;
                                }),
                 routes.end());
  }

  std::size_t count(const std::string& operation) const {
    // The added space matches whole operation names only. Calls that threw are counted too, since
    // they are logged before the fault.
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& call) { return call.starts_with(operation + " "); });
  }

 private:
  void record(const std::string& operation, const std::string& detail) {
    calls.push_back(operation + " " + detail);
    // The call is already in the log, so its size is the call's 1-based number; clearing calls
    // restarts the numbering. erase() returns 1 when the name was present, so a failOnce entry is
    // used up by the call it fails.
    if (failCalls.count(calls.size()) || failOps.count(operation) || failOnce.erase(operation)) {
      throw AppError(kInjected);
    }
  }

  // IPv4 fills the first four bytes and the rest stay zero, so two addresses of one family can be
  // compared as whole arrays.
  static std::array<unsigned char, 16> bytes(int family, const std::string& text) {
    std::array<unsigned char, 16> out{};
    inet_pton(family == 4 ? AF_INET : AF_INET6, text.c_str(), out.data());
    return out;
  }

  static bool covers(const FakeRoute& route, const std::string& address) {
    auto a = bytes(route.family, route.destination);
    auto b = bytes(route.family, address);
    // A prefix of 0 runs no iteration and covers every address.
    for (int bit = 0; bit < route.prefix; ++bit) {
      // Bits count from the most significant end: bit 9 is in byte 1 with mask 0x40.
      int mask = 0x80 >> (bit % 8);
      if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
  }

  const FakeRoute* findExact(int family, const std::string& destination, int prefix) const {
    for (const FakeRoute& route : routes) {
      // Compares parsed bytes, not text, so different spellings of one IPv6 address are the same
      // route.
      if (route.family == family && route.prefix == prefix && bytes(family, route.destination) == bytes(family, destination)) {
        return &route;
      }
    }
    return nullptr;
  }

  static RouteInfo info(const FakeRoute& route) {
    RouteInfo answer;
    bool host = route.prefix == hostPrefix(route.family);
    answer.fields["destination"] = route.prefix == 0 ? "default"
                                   : host            ? route.destination
                                                     : route.destination + "/" + std::to_string(route.prefix);
    if (!route.gateway.empty()) answer.fields["gateway"] = route.gateway;
    answer.fields["interface"] = route.interface;
    std::string flags = "UP";
    if (!route.gateway.empty()) flags += ",GATEWAY";
    if (host) flags += ",HOST";
    if (route.owned) flags += ",STATIC,PROTO2";
    if (!route.extraFlags.empty()) flags += "," + route.extraFlags;
    answer.fields["flags"] = "<" + flags + ">";
    return answer;
  }
};

}  // namespace mb::netplan::fake
