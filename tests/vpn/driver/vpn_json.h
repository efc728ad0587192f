// The VPN service's typed results as the page's JSON, for the driver.
#pragma once

#include "base/core/json_util.h"
#include "vpn/vpn_types.h"

namespace mb::vpn::test {

Json toJson(const VpnStatus& status);
Json toJson(const SubscriptionInfo& info);
Json toJson(const NodeList& list);
Json toJson(const LatencyReport& report);
Json toJson(const Reachability& reachability);

}  // namespace mb::vpn::test
