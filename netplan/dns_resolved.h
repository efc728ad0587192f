// The DNS backend of systemd-resolved: the tunnel's servers are set on the
// tunnel link itself (with the catch-all routing domain), the usual way of
// Linux VPNs, since per-link settings of the physical links are rewritten by
// the network manager on every lease renewal. A service is "link:IFNAME".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netplan/dns_backend.h"
#include "netplan/tool_runner.h"

namespace mb::netplan {

inline constexpr const char* kResolvectlPath = "/usr/bin/resolvectl";
inline constexpr std::string_view kLinkServicePrefix = "link:";

namespace resolved {

// "link:" + the interface name, or "" when the name is not a valid interface.
std::string serviceFor(std::string_view interface);
// The interface of a "link:" service, or "" when it is not one.
std::string interfaceOf(std::string_view service);

Command readDns(const std::string& link);
// The commands that set the servers of a link: "dns", the catch-all routing
// domain and the default route; an empty list reverts the link instead.
std::vector<Command> setDns(const std::string& link, const std::vector<std::string>& servers);
Command flushCaches();
Command listLinks(const std::string& ipPath);

// The servers of `resolvectl dns LINK` ("Link 7 (utun4): 1.1.1.1 8.8.8.8");
// throws "Unexpected DNS configuration.".
std::vector<std::string> parseDns(std::string_view output);
// The tunnel links ("utunN") of `ip -j link show`; throws
// "Unexpected network service list.".
std::vector<std::string> parseTunnelLinks(std::string_view json);

}  // namespace resolved

class ResolvedDns : public DnsBackend {
 public:
  explicit ResolvedDns(std::string tunnel, std::string ipPath = "/sbin/ip")
      : tunnel_(std::move(tunnel)), ipPath_(std::move(ipPath)) {}

  // Without disabled services: the plan's tunnel link. With them: every
  // tunnel link that exists, so that a recovery finds what a crashed run set.
  std::vector<std::string> serviceNames(bool includeDisabled) override;
  bool serviceActive(const std::string& name) override;
  std::vector<std::string> dns(const std::string& name) override;
  void setDNS(const std::vector<std::string>& servers, const std::string& name) override;
  void flush() override;
  void reload() override {}

 private:
  std::string tunnel_;  // the plan's tunnel interface
  std::string ipPath_;
};

}  // namespace mb::netplan
