/*
 * Gives the tunnel interface its addresses, MTU and up state by running /sbin/ip for one group of
 * settings at a time, and stops at the first command that fails; what earlier commands set stays
 * in place.
 */
#include "helper/tun_config.h"

#include <fstream>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/unicode.h"
#include "netplan/tool_runner.h"

namespace mb::helper {
namespace {

constexpr const char* kIp = "/sbin/ip";
// A failed command's sentence is at most this much of its output.
constexpr std::size_t kMaxErrorText = 4096;

// Output that is empty, or not valid UTF-8 once cut and trimmed, gives way to a message built from
// the exit status.
void ip(const std::vector<std::string>& args) {
  const netplan::ToolResult result = netplan::executeResult(kIp, args);
  if (result.status == 0) return;
  const std::string text = trimWhitespace(std::string_view(result.output).substr(0, kMaxErrorText));
  throw AppError(text.empty() || !isValidUtf8(text) ? netplan::commandFailedMessage(result.status) : text);
}

}  // namespace

bool ipv6Enabled() {
  std::ifstream file("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  std::string value;
  return file && std::getline(file, value) && trimWhitespace(value) != "1";
}

void configureTunnelInterface(const std::string& interface) {
  ip({"addr", "add", std::string(kTunnelAddress4) + "/32", "dev", interface});
  ip({"link", "set", "dev", interface, "mtu", std::to_string(kTunnelMtu), "up"});
  if (ipv6Enabled()) ip({"-6", "addr", "add", std::string(kTunnelAddress6) + "/128", "dev", interface, "nodad"});
}

}  // namespace mb::helper
