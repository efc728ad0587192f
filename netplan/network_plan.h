// The VPN helper's one network transaction: server bypass routes, capture
// routes into the tunnel and the tunnel's DNS servers, each step journaled
// before and after it happens, verified while the tunnel runs, and undone in
// reverse order, also from a journal that a crashed run left behind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netplan/journal_codec.h"
#include "netplan/net_tools.h"
#include "netplan/recovery_storage.h"

namespace mb::netplan {

// At most this many server addresses per plan: a server name resolves to a
// handful, and each address becomes a bypass route in the journal.
inline constexpr std::size_t kMaxNodeAddresses = 64;

class NetworkPlan {
 public:
  // A plan for one tunnel interface and the numeric addresses of the proxy
  // server, journaled at the logical location `journalPath` (normally
  // kJournalLocation). Nothing is opened or changed yet.
  NetworkPlan(std::string interface, std::vector<std::string> nodeAddresses, std::string journalPath,
              std::shared_ptr<NetTools> tools);
  NetworkPlan(const NetworkPlan&) = delete;
  NetworkPlan& operator=(const NetworkPlan&) = delete;

  // The DNS servers the plan sets, in this order.
  static const std::vector<std::string>& tunnelDNS();

  // Runs the whole transaction; on return every step is applied and the
  // storage stays held. A failed step is rolled back before it is thrown.
  void apply();
  // Throws the first difference between the system and the applied journal.
  void verifyActive();
  // Undoes the journaled transaction (in memory, or on disk when none is).
  void restore();

  const std::optional<Journal>& journal() const { return journal_; }
  bool holdsStorage() const { return storage_ != nullptr; }

  // Called after every successful journal write; crash tests end the
  // process here.
  std::function<void()> afterJournalWrite;

 private:
  Journal snapshot();
  void persist();
  void restoreLocked();
  // Writes the journal during the undo; false when that failed.
  bool persistDuringUndo();
  void flushResolver();
  // The capture routes of the enabled families.
  std::vector<Route> captureRoutes(bool ipv6);

  std::string interface_;                   // the tunnel interface, e.g. utun4
  std::vector<std::string> nodeAddresses_;  // numeric proxy server addresses
  std::string journalPath_;                 // logical journal location
  std::shared_ptr<NetTools> tools_;
  std::unique_ptr<RecoveryStorage> storage_;  // held while a transaction is active or stuck
  std::optional<Journal> journal_;            // equals the file after every successful write
};

}  // namespace mb::netplan
