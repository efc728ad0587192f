// Routes, route answers and the pure tests that decide what a route on the
// system is: an exact match, one of the plan's own routes, a kernel cache
// clone, or a stable static host route. Shared by every platform backend.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mb::netplan {

// Step state of a route or service in the recovery journal.
inline constexpr int kStatePlanned = 0;   // nothing done yet
inline constexpr int kStateChanging = 1;  // recorded before the command; may or may not have happened
inline constexpr int kStateApplied = 2;   // applied and confirmed by read-back
inline constexpr int kStateUndone = 3;    // undone, found gone, or no longer the plan's

// Interface names: 1..15 bytes of [A-Za-z0-9._-] (Linux names such as
// eth0.100 or br-lan are valid physical interfaces); 15 is the kernel's
// limit, IFNAMSIZ less its NUL.
inline constexpr std::size_t kMaxInterfaceBytes = 15;
// Network service names: 1..256 bytes without NUL, LF or CR; real names are
// short, and the bound keeps each journal entry small.
inline constexpr std::size_t kMaxServiceBytes = 256;

// One route the plan adds and later removes.
struct Route {
  int family = 4;                      // 4 or 6
  std::string destination;             // numeric address, e.g. "203.0.113.7" or "8000::"
  int prefix = 32;                     // 32/128 for a host route, 1 for a capture route
  std::optional<std::string> gateway;  // numeric next hop; absent for an interface-only route
  std::string interface;               // the interface the route leaves through
  int state = kStatePlanned;           // journal step state

  bool isHost() const;
  // The destination alone for a host route, else "destination/prefix".
  std::string target() const;
  bool operator==(const Route&) const = default;
};

// 32 for family 4, 128 for any other family.
int hostPrefix(int family);

// One answer of a route read: a key to value map ("destination", "mask",
// "netmask", "gateway", "interface", "flags", ...).
struct RouteInfo {
  std::map<std::string, std::string> fields;

  // The value of a key, or "" when absent.
  std::string value(const std::string& key) const;
  bool has(const std::string& key) const { return fields.count(key) != 0; }
  // The upper-case flag words of "flags" ("<UP,GATEWAY>" style).
  std::set<std::string> flags() const;
  bool hasFlag(std::string_view word) const;
};

// 4 or 6 for a numeric address; an IPv6 address may carry a "%scope" that
// passes validInterface. Anything else has no family.
std::optional<int> family(std::string_view text);
// Same family and the same address bytes; scopes are ignored.
bool equivalent(std::string_view a, std::string_view b);

bool validInterface(std::string_view name);
// "utun" followed by at least one ASCII digit, at most 15 bytes.
bool validTunnel(std::string_view name);
bool validService(std::string_view name);
// True for names of tunnel interfaces ("utun…" or "tun…").
bool isTunnelName(std::string_view name);

// The answer describes precisely destination/prefix.
bool exact(const RouteInfo& info, std::string_view destination, int prefix, int family);
// The answer is a route the plan added: ours by protocol, interface, exact
// destination and next hop.
bool owns(const RouteInfo& info, const Route& route);
// UP and neither REJECT nor BLACKHOLE.
bool usableFlags(const RouteInfo& info);
// A stable static host route (not cloned, learned or scoped).
bool stableHostBypass(const RouteInfo& info);
// A host entry the kernel cloned into its cache.
bool ephemeralHostClone(const RouteInfo& info);
// A usable cache clone of exactly this host route, safe to replace.
bool replaceableClone(const RouteInfo& info, const Route& route);

}  // namespace mb::netplan
