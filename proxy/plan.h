// How a connection reaches its proxy server, and the server's addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/node.h"

namespace mb::proxy {

struct TransportPlan {
  enum class Dial { tcp, udp };
  Dial dial = Dial::tcp;
  bool tls = false;            // TLS over the TCP socket
  std::string serverName;      // TLS name (SNI unless numeric, and the name checked)
  bool insecure = false;       // accept any server certificate
  bool webSocket = false;      // WebSocket framing on top
  std::string wsPath;
  std::string wsHost;          // the Host header value

  bool operator==(const TransportPlan&) const = default;

  // The plan for a node; `datagramSocket` only for Shadowsocks UDP.
  static TransportPlan make(const ProxyNode& node, bool datagramSocket);
};

namespace ProxyEndpointResolver {
// Between 1 and 8 distinct numeric, unscoped addresses, IPv4 first, each
// family in plain text order. A numeric host returns itself.
std::vector<std::string> addresses(std::string_view host, std::uint16_t port);
// The resolver's steps 3 to 6 over texts already converted: drops scoped and
// repeated entries, sorts IPv4 first, caps at 8; throws when none remain.
std::vector<std::string> orderAddresses(const std::vector<std::string>& texts);
}  // namespace ProxyEndpointResolver

}  // namespace mb::proxy
