/*
 * Looks at the resolver file once to pick a backend, falls back to one that lists no services and
 * throws when asked to read or write, and holds the read-back check with which both real backends
 * end setDNS.
 */
#include "netplan/dns_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/core/app_error.h"
#include "netplan/dns_resolvconf.h"
#include "netplan/dns_resolved.h"

namespace mb::netplan {

std::vector<std::string> NoDnsBackend::dns(const std::string&) {
  throw AppError("No active network service is available for DNS configuration.");
}

void NoDnsBackend::setDNS(const std::vector<std::string>&, const std::string&) {
  throw AppError("No active network service is available for DNS configuration.");
}

std::unique_ptr<DnsBackend> chooseDnsBackend(const std::string& resolvConfPath, const std::string& tunnel) {
  struct stat st {};
  // lstat rather than stat: following the link would make a systemd-resolved set-up look like a
  // regular file.
  if (::lstat(resolvConfPath.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return std::make_unique<ResolvConfDns>(resolvConfPath);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(resolvConfPath.c_str(), target, sizeof target - 1);
      // readlink adds no terminator, so n bounds the string. The substring search also accepts a
      // relative target such as ../run/systemd/resolve/stub-resolv.conf.
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)).find("/run/systemd/resolve/") != std::string::npos &&
          ::access(kResolvectlPath, X_OK) == 0) {
        return std::make_unique<ResolvedDns>(tunnel);
      }
    }
  }
  return std::make_unique<NoDnsBackend>();
}

void confirmDns(const std::vector<std::string>& current, const std::vector<std::string>& requested) {
  if (current != requested) throw AppError("The operating system did not confirm the requested DNS configuration.");
}

}  // namespace mb::netplan
