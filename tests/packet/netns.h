// A forked child in fresh network and mount namespaces, with a TUN device
// set up the way the helper sets it up. Nothing outside the child changes,
// and the namespaces vanish with it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packet/mr_packet.h"

namespace mb::packet::test {

// Runs `body` in a child inside new namespaces. Returns "" when the body
// returned "", else its message (or how the child died or timed out).
// `timeout` is an idle machine's bound, stretched by the tests' time scale.
std::string run_in_netns(const std::function<std::string()>& body, std::chrono::seconds timeout);

// Runs a program (absolute path) and returns its exit status; output is
// discarded unless `output` is given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Writes a sysctl of the current network namespace: "net/ipv4/tcp_ecn".
bool write_sysctl(const std::string& key, const std::string& value);

// Namespace-local addresses: the tunnel's own and the routed test nets.
inline constexpr const char* kTunAddress4 = "198.18.0.1";
inline constexpr const char* kTunAddress6 = "fd00:7777::1";
inline constexpr const char* kRemote4 = "10.77.0.5";
inline constexpr const char* kRemote6 = "fd00:77::5";

// Opens utunN, brings lo and it up with MTU 1280 and routes the test nets
// into it. Returns the descriptor or -1 (with `error` set).
int open_configured_tun(std::string* name, std::string* error);
// The same for the offloading, batched device. Null (with `error` set) on
// failure.
mr_tun_io* open_configured_tun_io(std::string* name, std::string* error);

// Kernel counters of the namespace from /proc/net/snmp and snmp6, such as
// "Ip.InHdrErrors", "Tcp.InCsumErrors", "Udp6InCsumErrors".
std::map<std::string, long long> kernel_counters();
// The error counters that must stay 0 for packets the engine emitted; ""
// when all are 0.
std::string kernel_error_counters();

}  // namespace mb::packet::test
