/*
 * Judges whether a proxy node can be used, and turns nodes into JSON, back from JSON and into a
 * hash. Reading and judging are separate steps: nodeFromJson checks the kinds of the values and
 * the port's range, so a node it returns may still fail validate(), which applies the rules of the
 * node's protocol and throws at the first one broken. toJson leaves out absent optionals and
 * nodeFromJson reads a missing key as absent, so absence survives a round trip. A new field must
 * be added to toJson, nodeFromJson and the hash by hand, while the defaulted operator== picks it
 * up.
 */
#include "proxy/node.h"

#include "proxy/error.h"
#include "proxy/internal.h"
#include "proxy/vmess.h"

namespace mb::proxy {
namespace {

// An absent cipher becomes "", which matches no name, so Shadowsocks has no default cipher.
bool isShadowsocksCipher(const std::optional<std::string>& cipher) {
  const std::string name = asciiLower(trimSpacesAndTabs(cipher.value_or("")));
  return name == "aes-128-gcm" || name == "aes-256-gcm" || name == "chacha20-ietf-poly1305" ||
         name == "chacha20-poly1305";
}

// Unlike the Shadowsocks check, absent and blank both pass as auto, and aes-256-gcm is refused.
bool isVMessSecurity(const std::optional<std::string>& cipher) {
  const std::string name = asciiLower(trimSpacesAndTabs(cipher.value_or("auto")));
  return name.empty() || name == "auto" || name == "aes-128-gcm" || name == "chacha20-poly1305" ||
         name == "chacha20-ietf-poly1305";
}

// Only an absent network means tcp; a present but empty string is refused.
bool transportOk(const ProxyNode& node) {
  const std::string network = asciiLower(node.network.value_or("tcp"));
  return network == "tcp" || network == "ws";
}

[[noreturn]] void badData() { throw ProxyError::configuration("Invalid proxy node data"); }

// Null is refused like a missing key, but an empty string passes: an empty server is caught later,
// by validate().
std::string requiredString(const Json& json, const char* key) {
  const Json* value = member(json, key);
  if (value == nullptr || !value->is_string()) badData();
  return value->get<std::string>();
}

std::optional<std::string> optionalString(const Json& json, const char* key) {
  const Json* value = member(json, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) badData();
  return value->get<std::string>();
}

// Nothing is converted: 0, 1 or "true" throws instead of reading as a bool.
std::optional<bool> optionalBool(const Json& json, const char* key) {
  const Json* value = member(json, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) badData();
  return value->get<bool>();
}

template <typename T>
void hashInto(std::size_t& seed, const T& value) {
  // The shifted seed makes the result depend on order, so swapping the values of two fields
  // generally changes the hash.
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void hashOptional(std::size_t& seed, const std::optional<T>& value) {
  // Presence is mixed in first, which sets an absent value apart from a zero one: an absent
  // alterId mixes in 0 alone, alterId 0 mixes in 1 and then 0.
  hashInto(seed, value.has_value() ? 1 : 0);
  if (value) hashInto(seed, *value);
}

}  // namespace

void ProxyNode::validate() const {
  if (server.empty() || containsWhitespace(server) || port == 0) {
    throw ProxyError::configuration("Missing server address or port");
  }
  const std::string protocol = asciiLower(type);
  if (protocol == "ss" || protocol == "shadowsocks") {
    // The password only has to be present here; an empty one passes, whereas Trojan refuses it.
    if (!isShadowsocksCipher(cipher) || !password) {
      throw ProxyError::unsupported(
          "Shadowsocks requires a password and one of aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305");
    }
    if (!transportOk(*this)) throw ProxyError::unsupported("Shadowsocks requires TCP or WebSocket transport");
  } else if (protocol == "vmess") {
    if (!uuid || !isUuid(*uuid)) throw ProxyError::configuration("VMess requires a valid UUID");
    // An absent alterId skips the range check.
    if (alterId && (*alterId < 0 || *alterId > kMaxVMessAlterId)) {
      throw ProxyError::configuration("VMess alterId must be in 0...65535");
    }
    if (!isVMessSecurity(cipher)) {
      throw ProxyError::unsupported("This VMess implementation supports auto, aes-128-gcm and chacha20-poly1305");
    }
    if (!transportOk(*this)) throw ProxyError::unsupported("VMess requires TCP or WebSocket transport");
  } else if (protocol == "vless") {
    if (!uuid || !isUuid(*uuid)) throw ProxyError::configuration("VLESS requires a valid UUID");
    if (cipher && !cipher->empty() && asciiLower(*cipher) != "none") {
      throw ProxyError::unsupported("VLESS encryption must be none; use TLS for transport security");
    }
    if (flow && !flow->empty()) {
      throw ProxyError::unsupported("VLESS flow control (e.g. xtls-rprx-vision) is not supported");
    }
    if (!transportOk(*this)) throw ProxyError::unsupported("VLESS requires TCP or WebSocket transport");
  } else if (protocol == "trojan") {
    if (!password || password->empty()) throw ProxyError::configuration("Trojan requires a non-empty password");
    if (!transportOk(*this)) throw ProxyError::unsupported("Trojan requires TCP or WebSocket transport");
  } else {
    throw ProxyError::unsupported("Unsupported proxy protocol");
  }
}

Json toJson(const ProxyNode& node) {
  Json json = Json::object();
  json["id"] = node.id;
  json["name"] = node.name;
  json["type"] = node.type;
  json["server"] = node.server;
  json["port"] = node.port;
  // Tests presence, not the value, so tls = false and alterId = 0 are still written.
  auto put = [&json](const char* key, const auto& value) {
    if (value) json[key] = *value;
  };
  put("cipher", node.cipher);
  put("password", node.password);
  put("uuid", node.uuid);
  put("alterId", node.alterId);
  put("tls", node.tls);
  put("serverName", node.serverName);
  put("skipCertVerify", node.skipCertVerify);
  put("network", node.network);
  put("wsPath", node.wsPath);
  put("wsHost", node.wsHost);
  put("udp", node.udp);
  put("flow", node.flow);
  return json;
}

ProxyNode nodeFromJson(const Json& json) {
  if (!json.is_object()) badData();
  ProxyNode node;
  node.id = requiredString(json, "id");
  node.name = requiredString(json, "name");
  node.type = requiredString(json, "type");
  node.server = requiredString(json, "server");
  const Json* port = member(json, "port");
  if (port == nullptr || !port->is_number_integer()) badData();
  // The range is checked in the number's own signedness and before the cast to 16 bits, which
  // would otherwise turn 65979 into port 443. Port 0 passes here and is refused by validate().
  if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                 : (port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535)) {
    badData();
  }
  node.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  node.cipher = optionalString(json, "cipher");
  node.password = optionalString(json, "password");
  node.uuid = optionalString(json, "uuid");
  if (const Json* alter = member(json, "alterId"); alter != nullptr && !alter->is_null()) {
    if (!alter->is_number_integer()) badData();
    // A larger unsigned value would turn negative in the signed field. Other out-of-range values,
    // such as -1 or 70000, load and are left to validate().
    if (alter->is_number_unsigned() && alter->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) badData();
    node.alterId = alter->get<std::int64_t>();
  }
  node.tls = optionalBool(json, "tls");
  node.serverName = optionalString(json, "serverName");
  node.skipCertVerify = optionalBool(json, "skipCertVerify");
  node.network = optionalString(json, "network");
  node.wsPath = optionalString(json, "wsPath");
  node.wsHost = optionalString(json, "wsHost");
  node.udp = optionalBool(json, "udp");
  node.flow = optionalString(json, "flow");
  return node;
}

}  // namespace mb::proxy

// Covers the same fields as operator==, so equal nodes hash alike. Text is taken as stored: types
// "SS" and "ss" make unequal nodes, though validate() treats them the same.
std::size_t std::hash<mb::proxy::ProxyNode>::operator()(const mb::proxy::ProxyNode& n) const noexcept {
  using namespace mb::proxy;
  std::size_t seed = 0;
  hashInto(seed, n.id);
  hashInto(seed, n.name);
  hashInto(seed, n.type);
  hashInto(seed, n.server);
  hashInto(seed, n.port);
  hashOptional(seed, n.cipher);
  hashOptional(seed, n.password);
  hashOptional(seed, n.uuid);
  hashOptional(seed, n.alterId);
  hashOptional(seed, n.tls);
  hashOptional(seed, n.serverName);
  hashOptional(seed, n.skipCertVerify);
  hashOptional(seed, n.network);
  hashOptional(seed, n.wsPath);
  hashOptional(seed, n.wsHost);
  hashOptional(seed, n.udp);
  hashOptional(seed, n.flow);
  return seed;
}
