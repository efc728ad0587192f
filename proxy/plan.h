// How a connection reaches its proxy server: the socket to dial, TLS and
// WebSocket framing, decided from the node before anything is opened.
#pragma once

#include <string>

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

}  // namespace mb::proxy
