// The recovery journal's records and its JSON document, decoded strictly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netplan/dns_backend.h"
#include "netplan/route_model.h"

namespace mb::netplan {

// The journal format this build writes and reads.
inline constexpr int kJournalVersion = 1;
// A plan has at most kMaxNodeAddresses (64) server bypass routes and the
// four capture routes.
inline constexpr std::size_t kMaxJournalRoutes = 68;
// The plan journals the active services (one on Linux); a journal that
// lists more than this many is refused.
inline constexpr std::size_t kMaxJournalServices = 128;
// The servers a service had are read with the same bound as any DNS read.
inline constexpr std::size_t kMaxSavedDnsServers = kMaxDnsServers;

// One network service whose DNS servers the plan replaced.
struct Service {
  std::string name;              // the service name as the DNS backend lists it
  std::vector<std::string> dns;  // the servers it had before, in order; empty when none
  int state = kStatePlanned;     // journal step state
  bool operator==(const Service&) const = default;
};

// The whole transaction.
struct Journal {
  int version = kJournalVersion;
  std::string interface;          // the tunnel interface, e.g. utun4
  std::vector<Route> routes;      // in the order they are applied
  std::vector<Service> services;  // in the order they are applied
  bool operator==(const Journal&) const = default;
};

// The journal as one compact JSON object.
std::string encodeJournal(const Journal& journal);

// Journal bytes to a validated journal. Text that is not JSON, a missing key
// or a wrong type (integers must be JSON integers) throws the JSON layer's
// error; a broken rule throws "Invalid network recovery journal.",
// "Invalid route recovery record." or "Invalid DNS recovery record.".
Journal decodeJournal(std::string_view bytes);

}  // namespace mb::netplan
