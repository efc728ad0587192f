// The VPN service's typed results: the published status and what the
// subscription operations return. The bridge turns them into the page's JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mb::vpn {

enum class VpnState { disconnected, recovering, connecting, connected, disconnecting, error };

// The state's word on the page: "disconnected", "recovering", ...
const char* stateName(VpnState state);

// The one status the page shows; every publication replaces it whole.
struct VpnStatus {
  VpnState state = VpnState::disconnected;
  bool connected = false;                     // only in state connected
  bool canDisconnect = false;                 // a session or a pending clean-up exists
  std::optional<bool> cleanupRequired;        // routes and DNS may still be changed
  std::optional<std::string> message;         // one sentence for the user
  std::optional<std::string> nodeId;          // connecting and connected
  std::optional<std::string> nodeName;
  std::optional<std::string> connectedAt;     // internet date-time, as the helper gave it
  std::optional<std::string> interface;       // the tunnel interface, as the helper gave it
  std::optional<std::int64_t> latency;        // milliseconds, as the helper gave it
  std::optional<bool> fairUseThrottled;       // present when the helper reported fair use
  std::optional<std::string> fairUseMessage;

  bool operator==(const VpnStatus&) const = default;
};

struct SubscriptionInfo {
  std::string url;           // the stored URL, trimmed; "" when none
  bool configured = false;   // url is not empty
  std::string suggestedURL;  // the build's suggested subscription
};

// A node as the page may see it: no secrets.
struct PublicNode {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::int64_t> latency;  // milliseconds, when measured
};

struct NodeList {
  std::vector<PublicNode> nodes;
  std::optional<std::string> selectedNode;
  SubscriptionInfo subscription;
};

struct LatencyResult {
  std::string nodeId;
  std::optional<std::int64_t> ms;  // nothing when the probe failed
};

struct LatencyReport {
  std::vector<LatencyResult> results;  // in the order the probes finished, batch by batch
  std::vector<PublicNode> nodes;
};

// Whether the messaging service's website answers over HTTPS.
struct Reachability {
  bool ok = false;
  bool reachable = false;
  std::optional<long> status;          // the HTTP status, when reachable
  std::optional<std::int64_t> latency;  // milliseconds, when reachable
  std::string message;
};

}  // namespace mb::vpn
