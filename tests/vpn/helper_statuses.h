// A connected helper's status, for the status codec's tests and the replies
// of the scripted helper.
#pragma once

#include "vpn/helper_status.h"

namespace mb::vpn::test {

inline HelperStatus connectedStatus() {
  HelperStatus status;
  status.state = HelperState::connected;
  status.stage = HelperStage::connected;
  status.connected = true;
  status.networkActive = true;
  status.probeAuthenticated = true;
  status.message = "Native VPN is active.";
  status.interface = "utun7";
  status.connectedAt = "2026-03-01T08:15:30Z";
  status.latency = 42;
  status.fairUse = FairUseReport{false, 0, 0, "Unlimited for normal personal use."};
  return status;
}

}  // namespace mb::vpn::test
