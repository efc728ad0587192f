// The VPN service's typed results as the page sees them: the status of the
// "vpn" event and of app.state, and the results of the vpn.* operations.
// Optional fields are left out when absent; no node secret is ever written.
#pragma once

#include "base/core/json_util.h"
#include "vpn/vpn_types.h"

namespace mb::bridge {

using vpn::LatencyReport;
using vpn::NodeList;
using vpn::Reachability;
using vpn::SubscriptionInfo;
using vpn::VpnStatus;

Json toJson(const VpnStatus& status);
Json toJson(const SubscriptionInfo& info);
Json toJson(const NodeList& list);
Json toJson(const LatencyReport& report);
Json toJson(const Reachability& reachability);

}  // namespace mb::bridge
