// The Linux platform layer of the network plan: routes through iproute2's
// JSON output (`/sbin/ip -j`), every owned route tagged with a private route
// protocol number, and DNS through the chosen DNS backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netplan/dns_backend.h"
#include "netplan/net_tools.h"

namespace mb::netplan {

// The route protocol of every route the plan adds. The kernel refuses to
// delete a route when a delete names a different protocol, so a delete can
// never remove another owner's route. Unnamed in /etc/iproute2/rt_protos.
inline constexpr int kRouteProtocol = 210;

// The ip -j entries of a route read as route answers. Flags are synthesised
// so that the shared tests mean the same as elsewhere: UP unless "linkdown"
// or "dead"; GATEWAY with a gateway; HOST for a destination without a
// prefix; STATIC for protocols boot, static and `protocol`; PROTO2 for
// `protocol`; REJECT for unreachable, prohibit and throw; BLACKHOLE;
// DYNAMIC for redirects. Text that is not such JSON, or a multipath entry,
// throws "The routing utility returned an unknown route response.".
std::vector<RouteInfo> routeInfosFromIpJson(std::string_view json, int protocol);
// The entry the kernel prefers among those of one prefix: the lowest metric
// (absent counts as 0), the plan's own on a tie.
std::optional<RouteInfo> preferredRoute(const std::vector<RouteInfo>& entries);
// True when an ip -j rule list holds anything beyond the three default rules
// (0 lookup local, 32766 lookup main, 32767 lookup default). Throws as above.
bool hasForeignRules(std::string_view json);

struct LinuxToolsOptions {
  std::string ipPath = "/sbin/ip";
  std::string ipv6DisabledPath = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
  int protocol = kRouteProtocol;
};

class LinuxTools : public NetTools {
 public:
  explicit LinuxTools(std::unique_ptr<DnsBackend> dns, LinuxToolsOptions options = {});

  std::optional<RouteInfo> lookup(int family, const std::string& target) override;
  std::optional<RouteInfo> defaultRoute(int family) override;
  void add(const Route& route) override;
  void deleteOwned(const Route& route) override;
  void removeClone(const RouteInfo& clone, const Route& route) override;
  bool foreignPolicyRules() override;
  bool ipv6Enabled() override;
  DnsBackend& dnsBackend() override { return *dns_; }

 private:
  std::vector<std::string> routeChange(const char* verb, const Route& route, bool withProtocol) const;
  std::string readJson(std::vector<std::string> args) const;

  std::unique_ptr<DnsBackend> dns_;
  LinuxToolsOptions options_;
};

// The tools of this machine for a plan on `tunnel`: /sbin/ip and the DNS
// backend that /etc/resolv.conf calls for.
std::shared_ptr<NetTools> makeLinuxTools(const std::string& tunnel);

}  // namespace mb::netplan
