// One proxy server of the user's subscription, and the gate that decides
// whether the client core can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/core/json_util.h"

namespace mb::proxy {

// A plain value; every optional field is absent unless set.
struct ProxyNode {
  std::string id;      // identity within a node list (the subscription's name)
  std::string name;    // shown to the user
  std::string type;    // ss, shadowsocks, vmess, vless or trojan, any case
  std::string server;  // host name or numeric address of the proxy server
  std::uint16_t port = 0;
  std::optional<std::string> cipher;    // SS cipher, VMess security, VLESS encryption
  std::optional<std::string> password;  // Shadowsocks or Trojan
  std::optional<std::string> uuid;      // VMess or VLESS user
  std::optional<std::int64_t> alterId;  // VMess; absent counts as 0
  std::optional<bool> tls;              // absent: on for Trojan only
  std::optional<std::string> serverName;
  std::optional<bool> skipCertVerify;
  std::optional<std::string> network;   // "tcp" (default) or "ws"
  std::optional<std::string> wsPath;
  std::optional<std::string> wsHost;
  std::optional<bool> udp;
  std::optional<std::string> flow;      // VLESS flow; must be absent or empty

  bool operator==(const ProxyNode&) const = default;

  // Throws the ProxyError of the first rule the node breaks.
  void validate() const;
};

// The node's JSON form: the five required keys always, optional keys only
// when present.
Json toJson(const ProxyNode& node);

// Reads the JSON form. Null reads as absent; a missing required key, a value
// of the wrong kind or a port outside 0...65535 throws ProxyError
// configuration "Invalid proxy node data". Unknown keys are ignored.
ProxyNode nodeFromJson(const Json& json);

}  // namespace mb::proxy

template <>
struct std::hash<mb::proxy::ProxyNode> {
  std::size_t operator()(const mb::proxy::ProxyNode& node) const noexcept;
};
