// The VPN service's keys in the app's state store.
#pragma once

#include <optional>
#include <string>

namespace mb {
class LocalState;
}

namespace mb::vpn {

class VpnSettings {
 public:
  explicit VpnSettings(LocalState& store) : store_(store) {}

  // "vpnSubscriptionURL" trimmed of white space; "" when absent or not a text.
  std::string subscriptionUrl() const;
  void setSubscriptionUrl(const std::string& url);
  void removeSubscriptionUrl();
  // "vpnNode": the node of the last successful connection.
  std::optional<std::string> node() const;
  void setNode(const std::string& id);
  void removeNode();

 private:
  LocalState& store_;
};

}  // namespace mb::vpn
