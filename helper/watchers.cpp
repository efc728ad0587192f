// The tick and the watchers.
#include "helper/watchers.h"

#include <signal.h>

#include <algorithm>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "base/core/app_error.h"
#include "helper/default_route.h"
#include "proxy/probe.h"

namespace mb::helper {

Watchers::Watchers(proxy::SerialQueue& queue, asio::io_context& probeIo, vpn::ProcessIdentity parent, Host& host)
    : queue_(queue),
      probeIo_(probeIo),
      parent_(std::move(parent)),
      host_(host),
      timer_(queue.executor()),
      signals_(queue.executor()) {}

void Watchers::start() {
  // The first tick is due at once; later deadlines count on from this moment.
  nextTick_ = std::chrono::steady_clock::now();
  armTimer();
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.add(SIGHUP);
  signals_.async_wait(asio::bind_executor(queue_.executor(), [this](const std::error_code& error, int) {
    if (!error) host_.terminate();
  }));
}

void Watchers::cancel() {
  // Cancelled waits complete with an error, which makes both handlers return without acting or
  // arming again.
  timer_.cancel();
  std::error_code ignored;
  signals_.cancel(ignored);
}

// Deadlines are absolute, so small delays do not add up: a tick due at 1000 ms that runs at 1030
// ms sets the next for 1100 ms. The next wait is armed only after tick() returns, so ticks do not
// overlap.
void Watchers::armTimer() {
  timer_.expires_at(nextTick_);
  timer_.async_wait(asio::bind_executor(queue_.executor(), [this](const std::error_code& error) {
    if (error) return;
    // After a stall the next tick is due a period after now: missed ticks
    // are not made up in a burst.
    nextTick_ = std::max(nextTick_ + kTickInterval, std::chrono::steady_clock::now());
    tick();
    armTimer();
  }));
}

void Watchers::tick() {
  // Counting starts at 1, so the first tick only drives the flows. Tick 300 is due for every duty,
  // and there the network check comes before the health probe.
  ++tickNumber_;
  host_.tickFlows();
  if (tickNumber_ % kCheckpointTicks == 0) host_.checkpointFairUse();
  if (tickNumber_ % kParentCheckTicks == 0 && !parent_.matchesRunningProcess()) host_.terminate();
  if (tickNumber_ % kNetworkCheckTicks == 0 && host_.watchingNetwork() && !networkStillOurs()) {
    return;  // a failed check ends the tick
  }
  if (tickNumber_ % kHealthTicks == 0 && host_.connected() && !healthRunning_) startHealthProbe();
}

// Exceptions from the checks are caught here and reported: trouble with the default routes as
// physicalNetwork, trouble with the plan as activePlan. The first failure ends the checks.
bool Watchers::networkStillOurs() {
  std::string fingerprint;
  try {
    fingerprint = defaultFingerprint();
  } catch (...) {
    host_.watcherFailed(describe(std::current_exception()), vpn::FailureReason::physicalNetwork);
    return false;
  }
  if (fingerprint != originalDefault_) {
    host_.watcherFailed("The physical network changed; reconnect the VPN.", vpn::FailureReason::physicalNetwork);
    return false;
  }
  netplan::NetworkPlan* plan = host_.activePlan();
  if (plan == nullptr) {
    host_.watcherFailed("The active VPN network transaction is missing.", vpn::FailureReason::activePlan);
    return false;
  }
  try {
    plan->verifyActive();
  } catch (...) {
    host_.watcherFailed(describe(std::current_exception()), vpn::FailureReason::activePlan);
    return false;
  }
  return true;
}

void Watchers::startHealthProbe() {
  healthRunning_ = true;
  proxy::probeEgress(probeIo_, node_, kProbeSeconds, [this](proxy::ProbeOutcome outcome) {
    // The outcome is handed to the queue's executor, where the tick also runs, so the health
    // fields are touched in one place. The handlers hold a plain `this`, so the object has to
    // outlive a running probe.
    asio::post(queue_.executor(), [this, outcome] {
      healthRunning_ = false;
      if (host_.ending()) return;
      if (!outcome.error) {
        // A pass clears the count: fail, pass, fail leaves it at 1, below the limit of 2.
        healthFailures_ = 0;
        return host_.healthPassed(outcome.latencyMs);
      }
      if (++healthFailures_ >= kHealthFailureLimit) {
        host_.watcherFailed("The VPN server stopped passing authenticated egress checks.",
                            vpn::FailureReason::proxyHealth);
      }
    });
  });
}

}  // namespace mb::helper
