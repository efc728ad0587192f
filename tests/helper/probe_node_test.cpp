// The node a set-up probe uses for one resolved address: the address as the
// server, while TLS and WebSocket keep the configured name.
#include <gtest/gtest.h>

#include "helper/runtime.h"

namespace mb::helper {
namespace {

proxy::ProxyNode node(const std::string& type, const std::string& server) {
  proxy::ProxyNode n;
  n.id = n.name = "n";
  n.type = type;
  n.server = server;
  n.port = 8443;
  return n;
}

TEST(ProbeNode, KeepsTheConfiguredNameForTlsAndWebSocket) {
  struct Case {
    const char* name;
    proxy::ProxyNode configured;
    // No value means the field must stay unset. With TLS left unset, trojan still gets a server
    // name and vmess does not; an empty configured name counts as none.
    std::optional<std::string> serverName;
    // A filled-in host carries the port, and an IPv6 literal gets brackets to keep its colons
    // apart from the port's: 2001:db8::5 with 8443 gives [2001:db8::5]:8443. A configured host is
    // kept without a port.
    std::optional<std::string> wsHost;
  } cases[] = {
      {"trojan, TLS unset", node("Trojan", "proxy.test"), "proxy.test", std::nullopt},
      {"vmess, TLS unset", node("vmess", "proxy.test"), std::nullopt, std::nullopt},
      {"vless over TLS", [] { auto n = node("vless", "proxy.test"); n.tls = true; return n; }(), "proxy.test",
       std::nullopt},
      {"trojan with TLS off", [] { auto n = node("trojan", "proxy.test"); n.tls = false; return n; }(), std::nullopt,
       std::nullopt},
      {"a name already set", [] { auto n = node("trojan", "proxy.test"); n.serverName = "sni.test"; return n; }(),
       "sni.test", std::nullopt},
      {"an empty name", [] { auto n = node("trojan", "proxy.test"); n.serverName = ""; return n; }(), "proxy.test",
       std::nullopt},
      {"WebSocket", [] { auto n = node("vmess", "proxy.test"); n.network = "WS"; return n; }(), std::nullopt,
       "proxy.test:8443"},
      {"WebSocket to an IPv6 literal", [] { auto n = node("vmess", "2001:db8::5"); n.network = "ws"; return n; }(),
       std::nullopt, "[2001:db8::5]:8443"},
      {"WebSocket with a Host", [] { auto n = node("vmess", "proxy.test"); n.network = "ws"; n.wsHost = "cdn.test"; return n; }(),
       std::nullopt, "cdn.test"},
  };
  for (const Case& c : cases) {
    const proxy::ProxyNode probe = probeNodeFor(c.configured, "203.0.113.7");
    EXPECT_EQ(probe.server, "203.0.113.7") << c.name;
    EXPECT_EQ(probe.serverName, c.serverName) << c.name;
    EXPECT_EQ(probe.wsHost, c.wsHost) << c.name;
    EXPECT_EQ(probe.port, 8443) << c.name;
  }
}

}  // namespace
}  // namespace mb::helper
