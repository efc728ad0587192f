/*
 * Reads and writes two entries of the app's state store directly and keeps no copy, so each getter
 * looks its value up anew. The URL is trimmed on reading, not on writing. Removal goes through the
 * same set call, with no value given.
 */
#include "vpn/vpn_settings.h"

#include "base/core/unicode.h"
#include "base/state/local_state.h"

namespace mb::vpn {
namespace {
constexpr const char* kSubscriptionKey = "vpnSubscriptionURL";
constexpr const char* kNodeKey = "vpnNode";
}  // namespace

std::string VpnSettings::subscriptionUrl() const {
  const std::string* url = stringMember(store_.value(), kSubscriptionKey);
  return url ? trimWhitespace(*url) : "";
}

void VpnSettings::setSubscriptionUrl(const std::string& url) { store_.set(kSubscriptionKey, Json(url)); }

void VpnSettings::removeSubscriptionUrl() { store_.set(kSubscriptionKey, std::nullopt); }

std::optional<std::string> VpnSettings::node() const {
  const std::string* id = stringMember(store_.value(), kNodeKey);
  // An empty stored id still counts as a value here, distinct from none.
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

void VpnSettings::setNode(const std::string& id) { store_.set(kNodeKey, Json(id)); }

void VpnSettings::removeNode() { store_.set(kNodeKey, std::nullopt); }

}  // namespace mb::vpn
