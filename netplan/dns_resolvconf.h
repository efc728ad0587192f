// The DNS backend of a plain /etc/resolv.conf: one service, "resolv.conf",
// whose servers are the file's nameserver lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "netplan/dns_backend.h"

namespace mb::netplan {

inline constexpr const char* kResolvConfService = "resolv.conf";
// The largest resolv.conf read: real ones hold a few hundred bytes, and the
// bound keeps a huge or endless file from filling memory.
inline constexpr std::size_t kMaxResolvConfBytes = 65536;

// The nameserver addresses of a resolv.conf text, in order. More than 32,
// or one that is not an address, throws "Unexpected DNS configuration.".
std::vector<std::string> parseResolvConf(std::string_view text);

// The text with every nameserver line replaced by one line per server, at
// the position of the first one (appended when there is none); every other
// byte is kept. An empty list removes the nameserver lines.
std::string rewriteResolvConf(std::string_view text, const std::vector<std::string>& servers);

class ResolvConfDns : public DnsBackend {
 public:
  explicit ResolvConfDns(std::string path) : path_(std::move(path)) {}

  std::vector<std::string> serviceNames(bool includeDisabled) override;
  bool serviceActive(const std::string& name) override;
  std::vector<std::string> dns(const std::string& name) override;
  void setDNS(const std::vector<std::string>& servers, const std::string& name) override;
  // glibc reloads a changed resolv.conf by itself; only nscd keeps a cache.
  void flush() override;
  void reload() override {}

 private:
  std::string readFile() const;
  void replaceFile(std::string_view bytes) const;

  std::string path_;  // normally /etc/resolv.conf
};

}  // namespace mb::netplan
