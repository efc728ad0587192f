// The root helper's one object: for one session it owns the control
// listener, the network plan, the fair-use account and the status the app
// reads, and it brings the tunnel up in a fixed order (kSetup). Its flow
// bridge carries every flow through its own proxy connection, and its
// watchers watch the app, the default route, the plan and the proxy's
// health; the runtime restores the network on every way out.
//
// Everything runs on one serial queue over the helper's io_context, which
// the main thread runs; name resolution, probes and the check through the
// tunnel run on a probe thread and hand their results back to the queue.
// The runtime lives until the process ends through exitHelper() (_exit), so
// its own handlers refer to it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/core/json_util.h"
#include "helper/control_server.h"
#include "helper/fair_use.h"
#include "helper/flow_bridge.h"
#include "helper/watchers.h"
#include "netplan/network_plan.h"
#include "proxy/node.h"
#include "proxy/serial_queue.h"
#include "vpn/helper_status.h"
#include "vpn/session_file.h"

namespace mb::helper {

// Only the first addresses of the server are probed, one after another.
inline constexpr std::size_t kMaxProbedAddresses = 4;

// After a confirmed stop the helper exits this long after its answer left.
inline constexpr std::chrono::milliseconds kExitAfterStop{50};

inline constexpr const char* kRecoveryFailedLine =
    "Marrowby: network recovery failed; retain /var/lib/marrowby-native/.root-network/journal.json.\n";

// The node a set-up probe uses for one resolved address: the address as the
// server, while TLS (when on, or unset on Trojan) and WebSocket keep the
// configured name as their server name and Host.
proxy::ProxyNode probeNodeFor(const proxy::ProxyNode& node, const std::string& address);

class Runtime final : public ControlHandler, private FlowBridge::Host, private Watchers::Host {
 public:
  // Opens the fair-use store (failures leave the helper without one) and
  // the control listener (failures throw).
  Runtime(asio::io_context& io, vpn::HelperConfiguration configuration);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the watchers, the listener and the set-up on the queue; returns at once.
  void start();

  // The status reply of the control socket, written by the status codec.
  Json snapshot();

  void handleControl(const ControlRequest& request, Complete complete) override;
  void listenerFailed() override;

 private:
  // Reports the end of an asynchronous set-up step: its error, or null.
  using StepDone = std::function<void(std::exception_ptr)>;
  // One step of the set-up: the stage the status shows while it runs, the
  // failure reason of its errors, and the step, which reports through
  // `done` or throws.
  struct SetupStep {
    vpn::HelperStage stage;
    vpn::FailureReason failureReason;
    void (Runtime::*run)(StepDone done);
  };
  static const SetupStep kSetup[];

  // Set-up, step by step (kSetup lists them in order).
  void runSetup(std::size_t step);
  void resolveServer(StepDone done);
  void probeServer(StepDone done);
  void probeAddress(std::size_t index, StepDone done);
  void noteDefaultRoutes(StepDone done);
  void openTunnel(StepDone done);
  void applyPlan(StepDone done);
  void verifyThroughTunnel(StepDone done);
  void verifyPlan(StepDone done);
  void markConnected(StepDone done);

  // Failure, status and clean-up.
  void failAndRecover(const std::string& message, vpn::FailureReason reason);
  void cleanup();
  void stop(Complete complete);
  [[noreturn]] void exitHelper(int status);
  [[noreturn]] void terminationExit(int failureStatus);

  // FlowBridge::Host.
  void bridgeFailed(const std::string& message, vpn::FailureReason reason) override;
  std::unique_ptr<FlowLink> connect(const std::string& host, std::uint16_t port, bool udp) override;

  // Watchers::Host.
  void tickFlows() override;
  void checkpointFairUse() override;
  void terminate() override;
  void watcherFailed(const std::string& message, vpn::FailureReason reason) override;
  bool watchingNetwork() const override;
  netplan::NetworkPlan* activePlan() override;
  bool connected() const override;
  bool ending() const override;
  void healthPassed(double latencyMs) override;

  asio::io_context& io_;
  proxy::SerialQueue queue_;  // every field below is used on it only
  vpn::HelperConfiguration configuration_;
  proxy::ProxyNode node_;  // after set-up: the probe node with the server's passing address
  std::unique_ptr<ControlServer> listener_;

  // The probe thread: resolution, probes, the check through the tunnel.
  asio::io_context probeIo_;
  asio::executor_work_guard<asio::io_context::executor_type> probeWork_;
  std::thread probeThread_;

  FairUse fairUse_;
  FlowBridge bridge_;
  Watchers watchers_;
  std::vector<std::string> addresses_;  // the server's resolved addresses, during set-up
  std::string interface_;               // e.g. utun0; "" before the tunnel exists
  std::unique_ptr<netplan::NetworkPlan> plan_;

  vpn::HelperState state_ = vpn::HelperState::starting;
  vpn::HelperStage stage_ = vpn::HelperStage::listener;
  std::optional<vpn::HelperStage> failureStage_;
  std::optional<vpn::FailureReason> failureReason_;
  std::string message_ = "Checking the VPN server.";
  bool networkActive_ = false;     // from just before the plan is applied until it is restored
  bool probeAuthenticated_ = false;
  bool stopped_ = false;           // clean-up completed
  bool stopping_ = false;          // clean-up ran or runs; cleared only when a restoration failed
  bool startedSetup_ = false;
  std::string connectedAt_;
  std::optional<std::int64_t> latency_;  // milliseconds of the last passed probe
};

}  // namespace mb::helper
