#include "proxy/plan.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "proxy/bytes.h"
#include "proxy/error.h"
#include "proxy/text.h"

namespace mb::proxy {
namespace {
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kNumericHostBuffer = 1025;
}  // namespace

TransportPlan TransportPlan::make(const ProxyNode& node, bool datagramSocket) {
  TransportPlan plan;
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
    const bool v6 = node.server.find(':') != std::string::npos;
    plan.wsHost = (v6 ? "[" + node.server + "]" : node.server) + ":" + std::to_string(node.port);
  }
  if (plan.wsPath.front() != '/' || !isVisibleAscii(plan.wsPath) || !isVisibleAscii(plan.wsHost)) {
    throw ProxyError::configuration("Invalid WebSocket Host or path");
  }
  return plan;
}

namespace ProxyEndpointResolver {

std::vector<std::string> orderAddresses(const std::vector<std::string>& texts) {
  std::vector<std::string> list;
  for (const std::string& text : texts) {
    if (text.find('%') != std::string::npos) continue;
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    list.push_back(text);
  }
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    const bool a6 = a.find(':') != std::string::npos;
    const bool b6 = b.find(':') != std::string::npos;
    if (a6 != b6) return !a6;
    return a < b;
  });
  if (list.empty()) throw ProxyError::configuration("The proxy server has no usable IP endpoint");
  if (list.size() > kMaxAddresses) list.resize(kMaxAddresses);
  return list;
}

std::vector<std::string> addresses(std::string_view host, std::uint16_t port) {
  if (ProxyAddress::isLiteral(host)) return {std::string(host)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    throw ProxyError::configuration("The proxy server name could not be resolved");
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(raw, freeaddrinfo);
  std::vector<std::string> texts;
  for (const addrinfo* entry = raw; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    char buffer[kNumericHostBuffer];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    texts.emplace_back(buffer);
  }
  return orderAddresses(texts);
}

}  // namespace ProxyEndpointResolver
}  // namespace mb::proxy
