// The helper's watchers: the 100 ms tick that drives the engine's clock and
// pacing, and on it the fair-use checkpoint, the check that the app still
// runs, the default-route and plan checks and the health probe; and the
// termination signals. They see the runtime only through Host.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "netplan/network_plan.h"
#include "proxy/node.h"
#include "proxy/serial_queue.h"
#include "vpn/helper_status.h"
#include "vpn/process_identity.h"

namespace mb::helper {

// The tick that drives the engine's clock, pacing and the checks.
inline constexpr std::chrono::milliseconds kTickInterval{100};
// Duty periods, in ticks.
inline constexpr std::uint64_t kCheckpointTicks = 50;     // fair-use checkpoint, 5 s
inline constexpr std::uint64_t kParentCheckTicks = 10;    // the app still runs, 1 s
inline constexpr std::uint64_t kNetworkCheckTicks = 100;  // default route and plan, 10 s
inline constexpr std::uint64_t kHealthTicks = 300;        // authenticated probe, 30 s
// Set-up probes and health probes wait this long for the proxy.
inline constexpr double kProbeSeconds = 10;
// Two failed health probes in a row end the session.
inline constexpr int kHealthFailureLimit = 2;

class Watchers {
 public:
  // What the watchers look at and whom they tell: the runtime.
  class Host {
   public:
    // Every tick: the engine's clock, paced uploads and waiting downloads.
    virtual void tickFlows() = 0;
    // Every 5 s: the fair-use ledger is saved when it changed.
    virtual void checkpointFairUse() = 0;
    // A termination signal, or the app is gone: restore and exit.
    virtual void terminate() = 0;
    // Fails the session with a sentence and a failure reason.
    virtual void watcherFailed(const std::string& message, vpn::FailureReason reason) = 0;
    // The network is routed into the tunnel and no clean-up ran: the
    // default routes and the plan are checked.
    virtual bool watchingNetwork() const = 0;
    // The plan to verify; null when it is missing.
    virtual netplan::NetworkPlan* activePlan() = 0;
    // The session is connected: health probes apply.
    virtual bool connected() const = 0;
    // Clean-up ran or runs: late probe results are dropped.
    virtual bool ending() const = 0;
    // A health probe passed in this many milliseconds.
    virtual void healthPassed(double latencyMs) = 0;

   protected:
    ~Host() = default;
  };

  // `probeIo` runs the health probes; `parent` is the app the helper serves.
  Watchers(proxy::SerialQueue& queue, asio::io_context& probeIo, vpn::ProcessIdentity parent, Host& host);
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // Starts the tick and the signal handlers.
  void start();
  // The default routes as the tunnel found them, and the node the health
  // probes go through; both taken at set-up.
  void expectDefaultRoutes(std::string fingerprint) { originalDefault_ = std::move(fingerprint); }
  void probeThrough(const proxy::ProxyNode& node) { node_ = node; }
  // Stops the tick and the signal handlers.
  void cancel();

 private:
  void armTimer();
  void tick();
  // The default routes and the plan as set up; records the failure otherwise.
  bool networkStillOurs();
  void startHealthProbe();

  proxy::SerialQueue& queue_;
  asio::io_context& probeIo_;
  vpn::ProcessIdentity parent_;
  Host& host_;
  proxy::ProxyNode node_;         // the probed node with the server's passing address
  std::string originalDefault_;  // the physical default routes before the tunnel

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point nextTick_;
  std::uint64_t tickNumber_ = 0;
  asio::signal_set signals_;
  bool healthRunning_ = false;
  int healthFailures_ = 0;  // failed health probes in a row
};

}  // namespace mb::helper
