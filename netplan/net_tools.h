// What the network plan needs of the platform: reading and changing routes,
// and reading and changing the DNS servers of the network services.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

  // The network services whose DNS servers can be set.
  virtual std::vector<std::string> serviceNames(bool includeDisabled) = 0;
  virtual bool serviceActive(const std::string& name) = 0;
  virtual std::vector<std::string> dns(const std::string& name) = 0;
  // Sets the servers in order (an empty list clears them) and confirms them
  // by an order-sensitive read-back.
  virtual void setDNS(const std::vector<std::string>& servers, const std::string& name) = 0;
  virtual void flushResolver() = 0;
  virtual void reloadResolver() = 0;
};

}  // namespace mb::netplan
