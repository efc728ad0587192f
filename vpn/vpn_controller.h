// VpnController: the app's VPN service. It keeps the subscription and its
// nodes, measures their latency, writes the private session file, starts
// the root helper through the administrator prompt, waits for a verified
// tunnel, watches the helper once a second, and stops it with a confirmed
// restoration of routes and DNS (running the helper's recovery mode when the
// helper cannot confirm it). One per app, on the GLib main context; created
// shared so that its background tasks can hold it weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/generation.h"
#include "base/async/task.h"
#include "base/core/json_util.h"
#include "base/core/unique_fd.h"
#include "proxy/node.h"
#include "vpn/helper_status.h"
#include "vpn/process_identity.h"
#include "vpn/session_file.h"
#include "vpn/vpn_service.h"
#include "vpn/vpn_settings.h"

namespace mb::vpn {

// Readiness is polled this often after the launch...
inline constexpr std::chrono::milliseconds kReadinessPoll{300};
// ...for at most this long.
inline constexpr std::chrono::seconds kReadinessDeadline{90};
// A disconnect that arrives while the helper starts waits at most this long
// for it to listen: it binds its port within milliseconds of its launch.
inline constexpr std::chrono::seconds kHelperStartGrace{5};
// A connected session is polled this often.
inline constexpr std::chrono::seconds kMonitorInterval{1};
// After a confirmed stop the helper must exit within this time...
inline constexpr std::chrono::seconds kExitDeadline{8};
// ...checked this often; a waiting disconnect checks its turn as often.
inline constexpr std::chrono::milliseconds kShortPoll{100};
// Subscriptions are read up to 2 MiB, within 25 seconds.
inline constexpr std::size_t kMaxSubscriptionDownload = 2097152;
inline constexpr std::chrono::seconds kSubscriptionTimeout{25};
// The messaging website's page is read up to 512 KiB, within 12 seconds.
inline constexpr std::size_t kMaxReachabilityDownload = 524288;
inline constexpr std::chrono::seconds kReachabilityTimeout{12};
// Latency probes run four at a time, each for at most 8 seconds.
inline constexpr std::size_t kLatencyBatch = 4;
inline constexpr double kLatencyProbeSeconds = 8;

// The helper's process as the controller knows it: the pid a verified reply
// named (the control client checked it against the listener's SO_PEERCRED),
// a pidfd on that process and what /proc showed of it right then.
struct HelperProcess {
  std::int32_t pid = 0;
  UniqueFd pidfd;                       // readable once the process ends; empty where none could be opened
  std::optional<ProcessRecord> record;  // none when /proc would not show it
  bool ended = false;                   // nothing, or another process, was at the pid when it was learnt

  // The helper just named by a verified reply as `pid`. Never throws.
  static HelperProcess learn(std::int32_t pid);
};

struct VpnOptions {
  std::filesystem::path sessionFile;  // <state directory>/vpn-runtime/session.json
  std::string messagingHost;          // the messaging service's website (a build setting)
  // How long a launched helper has to report itself ready; tests shorten it.
  std::chrono::milliseconds readinessDeadline = kReadinessDeadline;
};

// The build's messaging website host.
const char* defaultMessagingHost();

class VpnController final : public VpnService, public std::enable_shared_from_this<VpnController> {
 public:
  // Starts disconnected; a session file left by an interrupted run makes the
  // status "recovering" and starts a disconnect in the background.
  static std::shared_ptr<VpnController> create(LocalState& store, VpnEvents& events, Elevator& elevator,
                                               VpnOptions options);
  ~VpnController() override;
  VpnController(const VpnController&) = delete;
  VpnController& operator=(const VpnController&) = delete;

  VpnStatus status() const override { return status_; }
  SubscriptionInfo subscriptionInfo() const override;
  SubscriptionInfo setSubscription(std::string url) override;
  SubscriptionInfo clearSubscription() override;
  Task<NodeList> nodes() override;
  Task<LatencyReport> latency() override;
  Task<Reachability> wechat() override;
  Task<VpnStatus> connect(std::string nodeId) override;
  Task<VpnStatus> disconnect() override;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  VpnController(Key, LocalState& store, VpnEvents& events, Elevator& elevator, VpnOptions options);

 private:
  void publish(VpnStatus status);
  VpnStatus publicStatus(const HelperStatus& reply, const proxy::ProxyNode& node) const;
  std::vector<PublicNode> publicNodes() const;
  void reset();
  void beginMonitoring();
  static Task<void> monitor(std::weak_ptr<VpnController> weak, std::uint64_t generation);
  static Task<void> recoverAtStart(std::weak_ptr<VpnController> weak);
  Task<HelperStatus> waitForReadiness(std::string token);
  Task<void> stopAndConfirm(HelperConfiguration configuration, std::filesystem::path executable);
  auto runElevated(const std::filesystem::path& executable, std::vector<std::string> args);
  void noteHelper(const HelperStatus& reply);

  LocalState& store_;
  VpnSettings settings_;
  VpnEvents& events_;
  Elevator& elevator_;
  VpnOptions options_;

  std::vector<proxy::ProxyNode> catalog_;             // the last loaded subscription's usable nodes
  std::map<std::string, std::int64_t> measurements_;  // node id -> last latency in milliseconds
  std::optional<HelperConfiguration> configuration_;  // the session in force, from its file's writing to a confirmed stop
  std::optional<HelperProcess> helper_;               // as a verified reply last named it
  Generation monitors_;                               // the running monitor's number; bumped to stop it
  bool busy_ = false;                                 // a connect or disconnect is running
  std::string operation_;                             // "connect" or "disconnect" while busy
  bool disconnectRequested_ = false;                  // a disconnect arrived during a connect
  VpnStatus status_;
};

// This process's executable for the helper modes, or empty when it is gone
// (replaced on disk while running).
std::filesystem::path appExecutable();

// Whether the helper still runs, as far as this process can tell.
enum class HelperLiveness { running, gone, unknown };

// The helper runs while its pidfd has not signalled its end; a later
// process given the same pid (another user's, or root's) counts as the
// helper gone. Without a pidfd, while the process at its pid is root's and
// started when the recorded one did. Without either, the pid alone cannot
// tell the helper from another process: a root process, or one that this
// process may not read, is "unknown", never "running". Below 2 gone.
HelperLiveness helperLiveness(const HelperProcess& helper);

}  // namespace mb::vpn
