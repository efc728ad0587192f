// What the network plan needs of the platform: reading and changing routes,
// and the DNS backend that reads and changes the servers of the network
// services.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "netplan/dns_backend.h"
#include "netplan/route_model.h"

namespace mb::netplan {

class NetTools {
 public:
  virtual ~NetTools() = default;

  // The route the system uses for a target: a host address (best match), a
  // "net/prefix" (that exact prefix) or "default". Nothing when there is none.
  virtual std::optional<RouteInfo> lookup(int family, const std::string& target) = 0;
  // The physical default route of a family, or nothing. Throws "The default
  // route belongs to another tunnel. Disconnect it first." for a tunnel's.
  virtual std::optional<RouteInfo> defaultRoute(int family) = 0;
  // Adds an owned route and confirms it by read-back.
  virtual void add(const Route& route) = 0;
  // Deletes a route the plan owns; the platform refuses routes of other owners.
  virtual void deleteOwned(const Route& route) = 0;
  // Removes a kernel cache clone that hides or blocks a host route.
  virtual void removeClone(const RouteInfo& clone, const Route& route) = 0;

  // True when another VPN steers traffic with policy-routing rules.
  virtual bool foreignPolicyRules() = 0;
  // False when IPv6 is disabled system-wide; only IPv4 is captured then.
  virtual bool ipv6Enabled() = 0;

  // The network services whose DNS servers can be set, and their resolver.
  virtual DnsBackend& dnsBackend() = 0;
};

}  // namespace mb::netplan
