/*
 * Schedules update checks and reports their state, with NativeUpdater as a thin front for a shared
 * UpdaterCore. The timers started by begin() hold weak pointers and lead to check(), which lets
 * one run through at a time; a running check holds a strong pointer, so the core can outlive its
 * front. Status changes pass through set(), which close() silences for good.
 */
#include "updater/native_updater.h"

#include "base/async/executor.h"
#include "base/core/json_util.h"
#include "base/state/local_state.h"
#include "updater/updater_core.h"
#include "updater/update_files.h"

namespace mb::updater {
namespace {

// Holds the core weakly so that the wait does not keep it alive; the token is passed separately so
// that close() can end the wait early.
Task<void> firstCheck(std::weak_ptr<UpdaterCore> weak, std::chrono::milliseconds delay,
                      std::shared_ptr<CancelToken> cancel) {
  try {
    co_await sleepFor(delay, std::move(cancel));
  } catch (const CancelledError&) {
    co_return;
  }
  if (auto core = weak.lock()) core->check();
}

}  // namespace

const char* stateName(UpdateState state) {
  switch (state) {
    case UpdateState::idle: return "idle";
    case UpdateState::checking: return "checking";
    case UpdateState::upToDate: return "up-to-date";
    case UpdateState::downloading: return "downloading";
    case UpdateState::ready: return "ready";
    case UpdateState::installing: return "installing";
    case UpdateState::error: return "error";
  }
  return "error";
}

// Members are initialised in declaration order, so config_ must be declared before session_, which
// reads it after the parameter was moved from.
UpdaterCore::UpdaterCore(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
                         TerminationRequests& termination)
    : store_(store),
      config_(std::move(config)),
      events_(events),
      network_(network),
      termination_(termination),
      session_(HttpSession::create({.idleTimeout = config_.manifestTimeout, .caFile = config_.download.caFile})),
      status_{UpdateState::idle, "Ready to check for updates.", std::nullopt, std::nullopt} {
  // A failed installation left its reason for this start.
  if (std::optional<std::string> message = takeInstallResult(config_.directory)) {
    // Assigned directly, not through set(), so no event is sent and nothing is logged during
    // construction.
    status_ = UpdateStatus{UpdateState::error, std::move(*message), std::nullopt, std::nullopt};
  }
}

bool UpdaterCore::beta() const {
  const std::string* channel = stringMember(store_.value(), "channel");
  return channel && *channel == "beta";
}

// status_ is stored before the event goes out, so a listener that asks for status() sees the new
// state.
void UpdaterCore::set(UpdateState state, const std::string& message, std::optional<double> percent) {
  if (closed_) return;
  status_ = UpdateStatus{state, message, percent,
                         UpdateStatus::Details{config_.currentVersion, beta() ? "beta" : "stable",
                                               manifest_ ? std::optional(manifest_->version) : std::nullopt}};
  log(std::string(stateName(state)) + ": " + message);
  events_.updateChanged(status_);
}

void UpdaterCore::log(const std::string& entry) const { appendUpdateLog(config_.directory, entry); }

// The self parameter keeps the core alive across the wait and for the line after it. The flag is
// cleared only when performCheck() returns normally.
Task<void> UpdaterCore::runCheck(std::shared_ptr<UpdaterCore> self) {
  co_await performCheck(self);
  self->checking_ = false;
}

void UpdaterCore::check() {
  if (closed_ || checking_ || staged_) return;
  // Set before spawn(), so a further call made while the check runs is ignored, not queued.
  checking_ = true;
  spawn(runCheck(shared_from_this()));
}

void UpdaterCore::begin() {
  std::weak_ptr<UpdaterCore> weak = weak_from_this();
  // The core owns this timer; a strong capture would form a cycle and keep the core from being
  // destroyed.
  timer_ = std::make_unique<Timer>(config_.interval, [weak] {
    if (auto self = weak.lock()) self->check();
  });
  spawn(firstCheck(weak, config_.firstCheck, cancel_));
}

// Dropping staged_ lets check() run again, and dropping manifest_ before set() keeps the old
// version out of the reported details. A check already running still blocks a new one until it
// ends.
void UpdaterCore::channelChanged() {
  channels_.invalidate();
  staged_.reset();
  manifest_.reset();
  set(UpdateState::idle, "Update channel changed. Check for updates again.");
}

// closed_ is set first, so work resumed by the cancellation already finds the core closed.
void UpdaterCore::close() {
  closed_ = true;
  timer_.reset();
  cancel_->cancel();
}

// The core must be owned by a shared_ptr, because begin() and check() obtain pointers to it from
// itself.
NativeUpdater::NativeUpdater(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
                             TerminationRequests& termination)
    : core_(std::make_shared<UpdaterCore>(store, std::move(config), events, network, termination)) {}

NativeUpdater::~NativeUpdater() { core_->close(); }

UpdateStatus NativeUpdater::status() const { return core_->status(); }

std::filesystem::path NativeUpdater::directory() const { return core_->directory(); }

bool NativeUpdater::beta() const { return core_->beta(); }

void NativeUpdater::begin() { core_->begin(); }

void NativeUpdater::check() { core_->check(); }

void NativeUpdater::channelChanged() { core_->channelChanged(); }

Task<void> NativeUpdater::install(bool restart) { return UpdaterCore::performInstall(core_, restart); }

}  // namespace mb::updater
