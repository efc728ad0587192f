// Until the VPN lands: always disconnected; connecting and node work are
// refused with one sentence, and there is nothing to disconnect.
#include "vpn/vpn_service.h"

#include "base/core/app_error.h"

namespace mb::vpn {

Json UnavailableVpnService::status() const {
  return Json{{"state", "disconnected"}, {"connected", false}, {"canDisconnect", false}};
}
Json UnavailableVpnService::subscriptionInfo() {
  return Json{{"url", ""}, {"configured", false}, {"suggestedURL", ""}};
}
Json UnavailableVpnService::setSubscription(std::string) { throw AppError(kUnavailable); }
Json UnavailableVpnService::clearSubscription() { return subscriptionInfo(); }
Task<Json> UnavailableVpnService::nodes() {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<Json> UnavailableVpnService::connect(std::string) {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<Json> UnavailableVpnService::disconnect() { co_return status(); }
Task<Json> UnavailableVpnService::latency() {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<Json> UnavailableVpnService::wechat() {
  throw AppError(kUnavailable);
  co_return Json();
}

}  // namespace mb::vpn
