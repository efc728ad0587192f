#include "updater/native_updater.h"

#include "base/async/executor.h"
#include "base/core/json_util.h"
#include "base/state/local_state.h"
#include "updater/updater_core.h"
#include "updater/update_files.h"

namespace mb::updater {

UpdaterCore::UpdaterCore(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
                          TerminationRequests& termination)
    : store(store),
      config(std::move(config)),
      events(events),
      network(network),
      termination(termination),
      session(HttpSession::create({.idleTimeout = this->config.manifestTimeout, .caFile = this->config.download.caFile})),
      status{"idle", "Ready to check for updates.", std::nullopt, std::nullopt} {
  // A failed installation left its reason for this start.
  if (std::optional<std::string> message = takeInstallResult(this->config.directory)) {
    status = UpdateStatus{"error", std::move(*message), std::nullopt, std::nullopt};
  }
}

bool UpdaterCore::beta() const {
  const std::string* channel = stringMember(store.value(), "channel");
  return channel && *channel == "beta";
}

void UpdaterCore::set(const std::string& state, const std::string& message, std::optional<double> percent) {
  if (closed) return;
  status = UpdateStatus{state, message, percent,
                        UpdateStatus::Details{config.currentVersion, beta() ? "beta" : "stable",
                                              manifest ? std::optional(manifest->version) : std::nullopt}};
  log(state + ": " + message);
  events.updateChanged(status);
}

void UpdaterCore::log(const std::string& entry) const { appendUpdateLog(config.directory, entry); }

void UpdaterCore::checkOpen() const {
  if (closed) throw CancelledError();
}

namespace {

Task<void> runCheck(std::shared_ptr<UpdaterCore> core) {
  co_await performCheck(core);
  core->checking = false;
}

void startCheck(const std::shared_ptr<UpdaterCore>& core) {
  if (core->closed || core->checking || core->staged) return;
  core->checking = true;
  spawn(runCheck(core));
}

Task<void> firstCheck(std::weak_ptr<UpdaterCore> weak, std::chrono::milliseconds delay,
                      std::shared_ptr<CancelToken> cancel) {
  try {
    co_await sleepFor(delay, std::move(cancel));
  } catch (const CancelledError&) {
    co_return;
  }
  if (auto core = weak.lock()) startCheck(core);
}

}  // namespace

NativeUpdater::NativeUpdater(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
                             TerminationRequests& termination)
    : core_(std::make_shared<UpdaterCore>(store, std::move(config), events, network, termination)) {}

NativeUpdater::~NativeUpdater() {
  core_->closed = true;
  core_->timer.reset();
  core_->cancel->cancel();
}

UpdateStatus NativeUpdater::status() const { return core_->status; }

std::filesystem::path NativeUpdater::directory() const { return core_->config.directory; }

bool NativeUpdater::beta() const { return core_->beta(); }

void NativeUpdater::begin() {
  std::weak_ptr<UpdaterCore> weak = core_;
  core_->timer = std::make_unique<Timer>(core_->config.interval, [weak] {
    if (auto core = weak.lock()) startCheck(core);
  });
  spawn(firstCheck(weak, core_->config.firstCheck, core_->cancel));
}

void NativeUpdater::check() { startCheck(core_); }

void NativeUpdater::channelChanged() {
  ++core_->generation;
  core_->staged.reset();
  core_->manifest.reset();
  core_->set("idle", "Update channel changed. Check for updates again.");
}

Task<void> NativeUpdater::install(bool restart) { return performInstall(core_, restart); }

}  // namespace mb::updater
