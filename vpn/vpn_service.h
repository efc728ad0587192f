// What the app core needs of the VPN service, and what the service tells it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "vpn/vpn_types.h"

namespace mb {
class Elevator;
class LocalState;
}  // namespace mb

namespace mb::vpn {

// Told of each newly published status.
class VpnEvents {
 public:
  virtual ~VpnEvents() = default;
  virtual void vpnChanged(const VpnStatus& status) = 0;
};

class VpnService {
 public:
  virtual ~VpnService() = default;

  // The status shown to the page.
  virtual VpnStatus status() const = 0;
  virtual SubscriptionInfo subscriptionInfo() const = 0;
  // Validates and stores the URL; throws the URL check's sentence.
  virtual SubscriptionInfo setSubscription(std::string url) = 0;
  virtual SubscriptionInfo clearSubscription() = 0;
  virtual Task<NodeList> nodes() = 0;
  virtual Task<VpnStatus> connect(std::string nodeId) = 0;
  // Throws when the network restoration is not confirmed; the quit and the
  // data clearing depend on that failure.
  virtual Task<VpnStatus> disconnect() = 0;
  virtual Task<LatencyReport> latency() = 0;
  // Never throws: an unreachable website is a result.
  virtual Task<Reachability> wechat() = 0;
};

// The VPN service of this build for the store in `stateDirectory`; it
// elevates its helper through `elevator`.
std::shared_ptr<VpnService> makeVpnService(LocalState& store, VpnEvents& events, Elevator& elevator,
                                           const std::filesystem::path& stateDirectory);

}  // namespace mb::vpn
