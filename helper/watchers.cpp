// The tick and the watchers: the engine's clock and pacing every 100 ms,
// the fair-use checkpoint, the check that the app still runs, the default
// route and plan checks, the health probe, and the termination signals.
#include <signal.h>

#include <algorithm>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "base/core/app_error.h"
#include "helper/default_route.h"
#include "helper/internal.h"
#include "helper/runtime.h"
#include "proxy/probe.h"

namespace mb::helper {

void Runtime::startWatchers() {
  nextTick_ = std::chrono::steady_clock::now();
  armTimer();
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.add(SIGHUP);
  signals_.async_wait(asio::bind_executor(queue_.executor(), [this](const std::error_code& error, int) {
    if (!error) terminationExit(0);
  }));
}

void Runtime::armTimer() {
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

void Runtime::tick() {
  ++tickNumber_;
  if (engine_ != nullptr) {
    mrp_tick(engine_, monotonicMilliseconds());
    flushUploads();
    pumpAll();
  }
  if (tickNumber_ % kCheckpointTicks == 0) persistFairUse(false);
  if (tickNumber_ % kParentCheckTicks == 0 && !configuration_.parent.matchesRunningProcess()) terminationExit(0);
  if (tickNumber_ % kNetworkCheckTicks == 0 && networkActive_ && !stopping_ && !networkStillOurs()) {
    return;  // a failed check ends the tick
  }
  if (tickNumber_ % kHealthTicks == 0 && state_ == vpn::HelperState::connected && !healthRunning_) startHealthProbe();
}

bool Runtime::networkStillOurs() {
  std::string fingerprint;
  try {
    fingerprint = defaultFingerprint();
  } catch (...) {
    failAndRecover(describe(std::current_exception()), "physical-network");
    return false;
  }
  if (fingerprint != originalDefault_) {
    failAndRecover("The physical network changed; reconnect the VPN.", "physical-network");
    return false;
  }
  if (!plan_) {
    failAndRecover("The active VPN network transaction is missing.", "active-plan");
    return false;
  }
  try {
    plan_->verifyActive();
  } catch (...) {
    failAndRecover(describe(std::current_exception()), "active-plan");
    return false;
  }
  return true;
}

void Runtime::startHealthProbe() {
  healthRunning_ = true;
  proxy::probeEgress(probeIo_, node_, kProbeSeconds, [this](proxy::ProbeOutcome outcome) {
    asio::post(queue_.executor(), [this, outcome] {
      healthRunning_ = false;
      if (stopping_ || stopped_) return;
      if (!outcome.error) {
        latency_ = static_cast<std::int64_t>(outcome.latencyMs);
        healthFailures_ = 0;
        return;
      }
      if (++healthFailures_ >= kHealthFailureLimit) {
        failAndRecover("The VPN server stopped passing authenticated egress checks.", "proxy-health");
      }
    });
  });
}

void Runtime::noteTunneled(std::size_t bytes) {
  if (bytes == 0) return;
  const double now = wallSeconds();
  const bool before = fairUse_.throttled(now);
  fairUse_.record(static_cast<std::int64_t>(bytes), now);
  fairUseDirty_ = true;
  if (fairUse_.throttled(now) != before) persistFairUse(true);
}

void Runtime::persistFairUse(bool force) {
  if (!(force || fairUseDirty_) || !fairUseStore_) return;
  try {
    fairUseStore_->write(fairUse_.encoded());
    fairUseDirty_ = false;
  } catch (...) {
    // Stays dirty; the next checkpoint tries again.
  }
}

}  // namespace mb::helper
