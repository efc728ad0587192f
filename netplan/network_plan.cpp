#include "netplan/network_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/core/app_error.h"

namespace mb::netplan {
namespace {

constexpr const char* kCollision = "A required route already exists. Disconnect other VPNs before connecting.";
constexpr const char* kRoutedThroughTunnel = "A VPN server is already routed through another tunnel.";

// A route answer that leaves through a usable physical interface.
bool physicalAndUp(const RouteInfo& info, const std::string& tunnel) {
  std::string interface = info.value("interface");
  return validInterface(interface) && interface != tunnel && !isTunnelName(interface) && usableFlags(info);
}

bool changingOrApplied(int state) { return state == kStateChanging || state == kStateApplied; }

}  // namespace

NetworkPlan::NetworkPlan(std::string interface, std::vector<std::string> nodeAddresses, std::string journalPath,
                         std::shared_ptr<NetTools> tools)
    : interface_(std::move(interface)),
      nodeAddresses_(std::move(nodeAddresses)),
      journalPath_(std::move(journalPath)),
      tools_(std::move(tools)) {}

const std::vector<std::string>& NetworkPlan::tunnelDNS() {
  static const std::vector<std::string> servers{"1.1.1.1", "8.8.8.8"};
  return servers;
}

void NetworkPlan::apply() {
  // Only root may change the network, for a valid tunnel and server list,
  // and one transaction at a time.
  if (::geteuid() != 0) throw AppError("Network configuration requires administrator privileges.");
  if (!validTunnel(interface_) || nodeAddresses_.empty() || nodeAddresses_.size() > kMaxNodeAddresses) {
    throw AppError("Invalid tunnel configuration.");
  }
  if (storage_) throw AppError("This network transaction is already active.");
  storage_ = std::make_unique<RecoveryStorage>(journalPath_);

  try {
    // Undo first what a journal of an earlier run left behind.
    if (std::optional<std::string> leftover = storage_->read()) {
      journal_ = decodeJournal(*leftover);
      restoreLocked();
    }
    // Record the whole plan before anything changes.
    journal_ = snapshot();
    persist();
    // Add each route: marked as changing and saved, added, then marked as
    // applied and saved.
    for (Route& route : journal_->routes) {
      route.state = kStateChanging;
      persist();
      tools_->add(route);
      route.state = kStateApplied;
      persist();
    }
    // Point each service at the tunnel's DNS servers the same way.
    for (Service& service : journal_->services) {
      service.state = kStateChanging;
      persist();
      tools_->dnsBackend().setDNS(tunnelDNS(), service.name);
      service.state = kStateApplied;
      persist();
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    try {
      restoreLocked();
    } catch (...) {
      throw AppError(
          "Network setup failed and rollback is incomplete. Keep the recovery journal and run recovery before "
          "reconnecting.");
    }
    storage_.reset();
    std::rethrow_exception(failure);
  }
  // Make the resolver use the new servers at once.
  flushResolver();
}

std::vector<Route> NetworkPlan::captureRoutes(bool ipv6) {
  std::vector<Route> routes{{4, "0.0.0.0", 1, std::nullopt, interface_, kStatePlanned},
                            {4, "128.0.0.0", 1, std::nullopt, interface_, kStatePlanned}};
  // With IPv6 disabled system-wide the kernel refuses IPv6 routes, and there
  // is no IPv6 traffic to capture.
  if (ipv6) {
    routes.push_back({6, "::", 1, std::nullopt, interface_, kStatePlanned});
    routes.push_back({6, "8000::", 1, std::nullopt, interface_, kStatePlanned});
  }
  return routes;
}

Journal NetworkPlan::snapshot() {
  // Read the physical default routes. Without IPv6 there is none to read (and
  // with the protocol absent from the kernel, nothing to read it with).
  const bool ipv6 = tools_->ipv6Enabled();
  std::optional<RouteInfo> default4 = tools_->defaultRoute(4);
  std::optional<RouteInfo> default6 = ipv6 ? tools_->defaultRoute(6) : std::nullopt;
  if (!default4 && !default6) throw AppError("No usable physical default route is available.");

  Journal journal;
  journal.interface = interface_;

  // Plan a bypass route per server address, through the physical gateway.
  std::set<std::string> seen;
  for (const std::string& address : nodeAddresses_) {
    std::optional<int> addressFamily = family(address);
    if (!addressFamily || address.find('%') != std::string::npos) {
      throw AppError("VPN server addresses must be numeric unscoped IP addresses.");
    }
    if (!seen.insert(address).second) continue;
    for (const std::string& resolver : tunnelDNS()) {
      if (equivalent(address, resolver)) throw AppError("The VPN server conflicts with the tunnel DNS resolver addresses.");
    }
    const int fam = *addressFamily;
    std::optional<RouteInfo> answer = tools_->lookup(fam, address);
    if (answer && exact(*answer, address, hostPrefix(fam), fam)) {
      if (!physicalAndUp(*answer, interface_)) throw AppError(kRoutedThroughTunnel);
      if (stableHostBypass(*answer)) continue;  // kept, and watched by verifyActive
      if (!ephemeralHostClone(*answer)) throw AppError("An existing server host route has unknown ownership.");
    }
    const std::optional<RouteInfo>& physical = fam == 4 ? default4 : default6;
    if (!physical || family(physical->value("gateway")) != fam || !validInterface(physical->value("interface")) ||
        physical->value("interface").starts_with("utun")) {
      throw AppError(
          "A server address has no usable physical gateway. Choose a server address reachable on the current "
          "network.");
    }
    journal.routes.push_back(
        {fam, address, hostPrefix(fam), physical->value("gateway"), physical->value("interface"), kStatePlanned});
  }

  // Plan the capture routes.
  for (Route& route : captureRoutes(ipv6)) journal.routes.push_back(std::move(route));

  // Nothing planned may exist yet, and no other VPN may steer traffic
  // with policy-routing rules, which a look at the main table cannot see.
  for (const Route& route : journal.routes) {
    std::optional<RouteInfo> answer = tools_->lookup(route.family, route.target());
    if (answer && exact(*answer, route.destination, route.prefix, route.family) &&
        !(route.isHost() && replaceableClone(*answer, route))) {
      throw AppError(kCollision);
    }
  }
  if (tools_->foreignPolicyRules()) throw AppError(kCollision);

  // Record the active services and the DNS servers they have now.
  DnsBackend& dns = tools_->dnsBackend();
  for (const std::string& name : dns.serviceNames(false)) {
    if (dns.serviceActive(name)) journal.services.push_back({name, dns.dns(name), kStatePlanned});
  }
  if (journal.services.empty()) throw AppError("No active network service is available for DNS configuration.");
  return journal;
}

void NetworkPlan::persist() {
  if (!journal_ || !storage_) throw AppError("Missing network recovery state.");
  storage_->write(encodeJournal(*journal_));
  if (afterJournalWrite) afterJournalWrite();
}

bool NetworkPlan::persistDuringUndo() {
  try {
    persist();
    return true;
  } catch (...) {
    return false;
  }
}

void NetworkPlan::flushResolver() {
  try {
    tools_->dnsBackend().flush();
  } catch (...) {
  }
  try {
    tools_->dnsBackend().reload();
  } catch (...) {
  }
}

void NetworkPlan::restoreLocked() {
  // Nothing journaled, nothing to undo.
  if (!journal_) return;

  // List every service, also the disabled ones; a failed listing leaves
  // unlisted services pending.
  DnsBackend& dns = tools_->dnsBackend();
  bool failed = false;
  std::set<std::string> names;
  try {
    for (std::string& name : dns.serviceNames(true)) names.insert(std::move(name));
  } catch (...) {
    failed = true;
  }

  // Services first, in journal order. DNS is put back only where it is
  // still exactly what the plan set.
  for (Service& service : journal_->services) {
    if (!changingOrApplied(service.state)) continue;
    if (names.count(service.name)) {
      try {
        if (dns.dns(service.name) == tunnelDNS()) dns.setDNS(service.dns, service.name);
      } catch (...) {
        failed = true;
        continue;
      }
    } else if (failed) {
      continue;  // perhaps only unlisted: leave it pending
    }
    service.state = kStateUndone;
    if (!persistDuringUndo()) failed = true;
  }

  // Routes, in reverse order; only proven own routes are deleted.
  for (auto it = journal_->routes.rbegin(); it != journal_->routes.rend(); ++it) {
    Route& route = *it;
    if (!changingOrApplied(route.state)) continue;
    try {
      std::optional<RouteInfo> answer = tools_->lookup(route.family, route.target());
      auto scopedClone = [&route](const std::optional<RouteInfo>& info) {
        return route.isHost() && info && info->hasFlag("IFSCOPE") &&
               exact(*info, route.destination, route.prefix, route.family);
      };
      if (scopedClone(answer)) {
        if (!replaceableClone(*answer, route)) {
          failed = true;
          continue;
        }
        tools_->removeClone(*answer, route);
        answer = tools_->lookup(route.family, route.target());
        if (scopedClone(answer)) {
          failed = true;
          continue;
        }
      }
      if (answer && owns(*answer, route)) tools_->deleteOwned(route);
    } catch (...) {
      failed = true;
      continue;
    }
    route.state = kStateUndone;
    if (!persistDuringUndo()) failed = true;
  }

  // Any failure keeps the journal, in memory and on disk, with every entry
  // not undone.
  if (failed) throw AppError("Some network settings could not be restored. Recovery state was retained.");

  // Everything undone: remove the journal durably.
  if (storage_) {
    if (::unlinkat(storage_->directory(), storage_->name().c_str(), 0) != 0 && errno != ENOENT) {
      throw AppError("Cannot remove the restored network journal.");
    }
    if (::fsync(storage_->directory()) != 0) throw AppError("Cannot sync the restored network journal directory.");
  }

  // Forget the transaction and make the resolver use the old servers.
  journal_.reset();
  flushResolver();
}

void NetworkPlan::restore() {
  if (::geteuid() != 0) throw AppError("Network recovery requires administrator privileges.");
  if (!storage_) storage_ = std::make_unique<RecoveryStorage>(journalPath_);
  if (!journal_) {
    if (std::optional<std::string> bytes = storage_->read()) journal_ = decodeJournal(*bytes);
  }
  restoreLocked();
  storage_.reset();
}

void NetworkPlan::verifyActive() {
  // Committed: every step applied, the capture routes of the enabled
  // families, at least one service and one server address.
  auto committed = [this] {
    if (!journal_ || !storage_ || journal_->interface != interface_) return false;
    std::size_t networkRoutes = 0;
    for (const Route& route : journal_->routes) {
      if (route.state != kStateApplied) return false;
      if (!route.isHost()) ++networkRoutes;
    }
    for (const Service& service : journal_->services) {
      if (service.state != kStateApplied) return false;
    }
    return networkRoutes == (tools_->ipv6Enabled() ? 4u : 2u) && !journal_->services.empty() &&
           !nodeAddresses_.empty();
  };
  if (!committed()) throw AppError("The VPN network transaction is not fully committed.");

  // Every journaled route is still the plan's and usable, and no other VPN
  // steers traffic.
  for (const Route& route : journal_->routes) {
    std::optional<RouteInfo> answer = tools_->lookup(route.family, route.target());
    if (!answer || !owns(*answer, route) || !usableFlags(*answer)) {
      throw AppError("A VPN capture or server bypass route changed. Reconnect the VPN.");
    }
  }
  if (tools_->foreignPolicyRules()) throw AppError(kCollision);

  // Every server still leaves through a stable physical bypass route.
  for (const std::string& address : nodeAddresses_) {
    std::optional<int> addressFamily = family(address);
    std::optional<RouteInfo> answer;
    if (addressFamily) answer = tools_->lookup(*addressFamily, address);
    if (!answer || !exact(*answer, address, hostPrefix(*addressFamily), *addressFamily) ||
        !physicalAndUp(*answer, interface_) || !stableHostBypass(*answer)) {
      throw AppError("The pinned VPN server no longer has a physical bypass route.");
    }
  }

  // Every service still has exactly the tunnel's DNS servers.
  DnsBackend& dns = tools_->dnsBackend();
  std::vector<std::string> names = dns.serviceNames(true);
  for (const Service& service : journal_->services) {
    bool listed = std::find(names.begin(), names.end(), service.name) != names.end();
    if (!listed || dns.dns(service.name) != tunnelDNS()) {
      throw AppError("VPN DNS ownership changed. Reconnect the VPN.");
    }
  }
}

}  // namespace mb::netplan
