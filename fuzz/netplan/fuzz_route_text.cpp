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

namespace np = mb::netplan;

namespace {

void parse(uint8_t selector, std::string_view text) {
  switch (selector % 8) {
    case 0: {
      std::optional<np::RouteInfo> info = np::macos::parseLookup(selector & 0x80 ? 1 : 0, text);
      if (info) {
        (void)info->flags();
        np::Route route{4, "0.0.0.0", 1, std::nullopt, "utun4", 0};
        (void)np::owns(*info, route);
        (void)np::exact(*info, "128.0.0.0", 1, 4);
        (void)np::stableHostBypass(*info);
        (void)np::replaceableClone(*info, {4, "203.0.113.7", 32, "192.0.2.1", "en0", 0});
      }
      break;
    }
    case 1:
      (void)np::macos::parseServiceNames(text, selector & 0x80);
      break;
    case 2:
      (void)np::macos::parseDns(text);
      (void)np::macos::parseServiceActive(text);
      break;
    case 3: {
      std::vector<np::RouteInfo> entries = np::routeInfosFromIpJson(text, np::kRouteProtocol);
      if (std::optional<np::RouteInfo> best = np::preferredRoute(entries)) {
        (void)np::owns(*best, {6, "::", 1, std::nullopt, "utun4", 0});
        (void)np::exact(*best, "::", 1, 6);
      }
      break;
    }
    case 4:
      (void)np::hasForeignRules(text);
      break;
    case 5: {
      std::vector<std::string> servers = np::parseResolvConf(text);
      // A rewrite must carry exactly the servers it was given.
      std::string rewritten = np::rewriteResolvConf(text, {"1.1.1.1", "8.8.8.8"});
      if (np::parseResolvConf(rewritten) != std::vector<std::string>{"1.1.1.1", "8.8.8.8"}) __builtin_trap();
      if (np::parseResolvConf(np::rewriteResolvConf(rewritten, servers)) != servers) __builtin_trap();
      break;
    }
    case 6:
      (void)np::resolved::parseDns(text);
      break;
    default:
      (void)np::resolved::parseTunnelLinks(text);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    parse(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const mb::AppError&) {
  }
  return 0;
}
