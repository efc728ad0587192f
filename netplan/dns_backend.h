// Where the DNS servers of the machine are set: one backend per resolver
// set-up, chosen at run time from what /etc/resolv.conf is.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mb::netplan {

// At most this many DNS servers are read from one service: resolvers use
// three, and the bound keeps a strange set-up from bloating the journal.
inline constexpr std::size_t kMaxDnsServers = 32;

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // The network services whose DNS servers can be set; with
  // `includeDisabled` also those a recovery may have to put back.
  virtual std::vector<std::string> serviceNames(bool includeDisabled) = 0;
  virtual bool serviceActive(const std::string& name) = 0;
  // The servers in order; throws "Unexpected DNS configuration.".
  virtual std::vector<std::string> dns(const std::string& name) = 0;
  // Sets the servers (empty clears them), then reads them back in order;
  // throws "The operating system did not confirm the requested DNS configuration.".
  virtual void setDNS(const std::vector<std::string>& servers, const std::string& name) = 0;
  // Empties the resolver's cache, and makes it read its settings again.
  virtual void flush() = 0;
  virtual void reload() = 0;
};

// A machine whose resolver this program cannot configure: no services.
class NoDnsBackend : public DnsBackend {
 public:
  std::vector<std::string> serviceNames(bool) override { return {}; }
  bool serviceActive(const std::string&) override { return false; }
  std::vector<std::string> dns(const std::string&) override;
  void setDNS(const std::vector<std::string>&, const std::string&) override;
  void flush() override {}
  void reload() override {}
};

// The backend for this machine: resolv.conf when it is a regular file,
// systemd-resolved when it points into /run/systemd/resolve/ and resolvectl
// exists, none otherwise. `tunnel` is the plan's tunnel interface.
std::unique_ptr<DnsBackend> chooseDnsBackend(const std::string& resolvConfPath, const std::string& tunnel);

// Throws unless `current` equals `requested` element by element.
void confirmDns(const std::vector<std::string>& current, const std::vector<std::string>& requested);

}  // namespace mb::netplan
