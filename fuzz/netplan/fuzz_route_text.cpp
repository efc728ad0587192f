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
#include "netplan/macos_text.h"

namespace mb::netplan {
namespace {

void parse(uint8_t selector, std::string_view text) {
  switch (selector % 8) {
    case 0: {
      std::optional<RouteInfo> info = macos::parseLookup(selector & 0x80 ? 1 : 0, text);
      if (info) {
        (void)info->flags();
        Route route{4, "0.0.0.0", 1, std::nullopt, "utun4", 0};
        (void)owns(*info, route);
        (void)exact(*info, "128.0.0.0", 1, 4);
        (void)stableHostBypass(*info);
        (void)replaceableClone(*info, {4, "203.0.113.7", 32, "192.0.2.1", "en0", 0});
      }
      break;
    }
    case 1:
      (void)macos::parseServiceNames(text, selector & 0x80);
      break;
    case 2:
      (void)macos::parseDns(text);
      (void)macos::parseServiceActive(text);
      break;
    case 3: {
      std::vector<RouteInfo> entries = routeInfosFromIpJson(text, kRouteProtocol);
      if (std::optional<RouteInfo> best = preferredRoute(entries)) {
        (void)owns(*best, {6, "::", 1, std::nullopt, "utun4", 0});
        (void)exact(*best, "::", 1, 6);
      }
      break;
    }
    case 4:
      (void)hasForeignRules(text);
      break;
    case 5: {
      std::vector<std::string> servers = parseResolvConf(text);
      // A rewrite must carry exactly the servers it was given.
      std::string rewritten = rewriteResolvConf(text, {"1.1.1.1", "8.8.8.8"});
      if (parseResolvConf(rewritten) != std::vector<std::string>{"1.1.1.1", "8.8.8.8"}) __builtin_trap();
      if (parseResolvConf(rewriteResolvConf(rewritten, servers)) != servers) __builtin_trap();
      break;
    }
    case 6:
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
