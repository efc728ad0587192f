// The tunnel interface's addresses and link settings, set with /sbin/ip:
// 198.18.0.1/32 and fd00:7777::1/128 (without duplicate address detection,
// so IPv6 flows have a source address at once), MTU 1280, up. When IPv6 is
// disabled system-wide only IPv4 is set, as only IPv4 is captured then.
#pragma once

#include <string>

namespace mb::helper {

inline constexpr const char* kTunnelAddress4 = "198.18.0.1";
inline constexpr const char* kTunnelAddress6 = "fd00:7777::1";
// The tunnel's MTU: the IPv6 minimum, so no path between here and the proxy
// needs fragments for what the tunnel carries.
inline constexpr int kTunnelMtu = 1280;

// Throws the start of the failing command's output.
void configureTunnelInterface(const std::string& interface);

// False when /proc/sys/net/ipv6/conf/all/disable_ipv6 says 1 (or cannot be read).
bool ipv6Enabled();

}  // namespace mb::helper
