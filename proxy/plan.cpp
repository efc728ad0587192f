/*
 * Derives from a node how to connect: dial kind, TLS and WebSocket settings. Empty names, hosts
 * and paths fall back to defaults just as absent ones do.
 */
#include "proxy/plan.h"

#include "proxy/error.h"
#include "proxy/internal.h"

namespace mb::proxy {

TransportPlan TransportPlan::make(const ProxyNode& node, bool datagramSocket) {
  TransportPlan plan;
  // A UDP plan returns before the node's TLS and WebSocket settings are read.
  if (datagramSocket) {
    plan.dial = Dial::udp;
    return plan;
  }
  plan.tls = node.tls ? *node.tls : asciiLower(node.type) == "trojan";
  if (plan.tls) {
    plan.serverName = node.serverName && !node.serverName->empty() ? *node.serverName : node.server;
    if (plan.serverName.empty() || !isVisibleAscii(plan.serverName)) {
      throw ProxyError::configuration("Invalid TLS server name");
    }
    plan.insecure = node.skipCertVerify.value_or(false);
  }
  if (asciiLower(node.network.value_or("tcp")) != "ws") return plan;
  plan.webSocket = true;
  plan.wsPath = node.wsPath && !node.wsPath->empty() ? *node.wsPath : "/";
  if (node.wsHost && !node.wsHost->empty()) {
    plan.wsHost = *node.wsHost;
  } else {
    // A colon marks a numeric IPv6 address, bracketed to set the port apart: ::1 with port 443
    // gives [::1]:443.
    const bool v6 = node.server.find(':') != std::string::npos;
    plan.wsHost = (v6 ? "[" + node.server + "]" : node.server) + ":" + std::to_string(node.port);
  }
  if (plan.wsPath.front() != '/' || !isVisibleAscii(plan.wsPath) || !isVisibleAscii(plan.wsHost)) {
    throw ProxyError::configuration("Invalid WebSocket Host or path");
  }
  return plan;
}

}  // namespace mb::proxy
