// The root helper's status, as its control socket reports it (the reply to
// `GET /status` and `POST /stop`): one struct and one codec for both sides.
// The helper fills every field and writes it; the app reads whatever a reply
// holds, member by member, so a member that is missing or of another type
// reads as absent and the app decides what absence means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json_util.h"

namespace mb::vpn {

// The helper's state. On the wire each is the lowercase word of its name.
enum class HelperState {
  starting,    // created; the listener is not ready yet
  connecting,  // set-up runs
  connected,   // the tunnel passed its check through itself
  error,       // a failure was recorded; the network restored (or its restoration failed)
  stopped,     // a stop completed its clean-up
};

const char* stateWord(HelperState state);
// The state a word names; nothing for any other text.
std::optional<HelperState> stateFromWord(std::string_view word);

// What the helper is doing: the set-up steps in their order, then the
// clean-up. On the wire each has its own word (stageWord).
enum class HelperStage {
  listener,     // the control listener is being made ready
  resolve,      // resolving the server's name
  proxyProbe,   // probing the resolved addresses through the proxy
  utun,         // opening the tunnel
  networkPlan,  // routing the traffic into the tunnel
  routedHttps,  // checking a fetch through the tunnel, and the active plan
  connected,    // set-up complete
  cleanup,      // restoring the network
  recovery,     // restoring the network failed; the journal is kept
};

const char* stageWord(HelperStage stage);
// The stage a word names; nothing for any other text.
std::optional<HelperStage> stageFromWord(std::string_view word);

// Why the session failed: which set-up check, or which watcher or part of
// the flow bridge, reported the first failure. On the wire each has its own
// word (reasonWord).
enum class FailureReason {
  setup,            // a set-up step other than the checks below
  routedFetch,      // the fetch through the tunnel
  activePlan,       // the routes and DNS not (or no longer) as the plan set them
  physicalNetwork,  // the physical default route changed, or could not be read
  proxyHealth,      // the server stopped passing the proxy probes
  proxyEscape,      // a flow to the proxy server itself entered the tunnel
  tunRead,          // reading the tunnel failed or it closed
  tunWrite,         // writing to the tunnel failed or its queue overflowed
};

const char* reasonWord(FailureReason reason);
// The reason a word names; nothing for any other text.
std::optional<FailureReason> reasonFromWord(std::string_view word);

// The fair-use part of a status.
struct FairUseReport {
  bool throttled = false;              // a limit is passed: both directions are paced
  std::uint64_t dayBytes = 0;          // bytes in the last 24 hours
  std::uint64_t monthBytes = 0;        // bytes in the last 30 days
  std::optional<std::string> message;  // the sentence the page shows
  bool operator==(const FairUseReport&) const = default;
};

struct HelperStatus {
  std::optional<std::int32_t> pid;            // the helper's process id
  std::optional<HelperState> state;
  std::optional<HelperStage> stage;
  bool connected = false;                     // connected, with the network and the probe both up
  std::optional<bool> networkActive;          // routes and DNS are (still) changed
  bool probeAuthenticated = false;            // a proxy probe has passed
  std::optional<std::string> message;         // one sentence describing the state
  std::optional<std::string> interface;       // the TUN's name; empty before it exists
  std::optional<std::string> connectedAt;     // Internet date-time of connecting; empty before
  std::optional<std::int64_t> latency;        // milliseconds of the passed probe
  std::optional<FairUseReport> fairUse;
  std::optional<HelperStage> failureStage;    // the stage of the first failure, or recovery
  std::optional<FailureReason> failureReason; // of the first failure

  // What the app waits for after a launch: the helper reports itself
  // connected with the probe passed and the network changed.
  bool ready() const {
    return state == HelperState::connected && connected && probeAuthenticated && networkActive == true;
  }
  bool operator==(const HelperStatus&) const = default;
};

// The status as the helper writes it: present members only (the helper
// fills all but `latency`, `failureStage` and `failureReason`).
Json toJson(const HelperStatus& status);
// Reads a status reply. Never throws: what is missing or of another type is
// absent (a state, stage or reason word not listed above too; a pid outside
// 32 bits too).
HelperStatus helperStatusFromJson(const Json& reply);

}  // namespace mb::vpn
