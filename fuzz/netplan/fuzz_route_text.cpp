// The parsers of the route and DNS tools' output: the first byte picks one,
// the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/app_error.h"
#include "netplan/dns_resolvconf.h"
#include "netplan/dns_resolved.h"
#include "netplan/linux_tools.h"

namespace mb::netplan {
namespace {

void parse(uint8_t selector, std::string_view text) {
  switch (selector % 5) {
    case 0: {
      std::vector<RouteInfo> entries = routeInfosFromIpJson(text, kRouteProtocol);
      if (std::optional<RouteInfo> best = preferredRoute(entries)) {
        (void)owns(*best, {6, "::", 1, std::nullopt, "utun4", 0});
        (void)exact(*best, "::", 1, 6);
      }
      break;
    }
    case 1:
      (void)hasForeignRules(text);
      break;
    case 2: {
      std::vector<std::string> servers = parseResolvConf(text);
      // A rewrite must carry exactly the servers it was given.
      std::string rewritten = rewriteResolvConf(text, {"1.1.1.1", "8.8.8.8"});
      if (parseResolvConf(rewritten) != std::vector<std::string>{"1.1.1.1", "8.8.8.8"}) __builtin_trap();
      if (parseResolvConf(rewriteResolvConf(rewritten, servers)) != servers) __builtin_trap();
      break;
    }
    case 3:
      (void)resolved::parseDns(text);
      break;
    default:
      (void)resolved::parseTunnelLinks(text);
      break;
  }
}

}  // namespace
}  // namespace mb::netplan

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    mb::netplan::parse(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const mb::AppError&) {
  }
  return 0;
}
