// UpdaterCore: the updater service itself. `NativeUpdater` (native_updater.h)
// is its face to the app and owns it; its two long tasks hold it by a shared
// pointer and find it closed once the service is gone: the check
// (update_check.cpp) and the hand-off to the installer
// (installer_handoff.cpp). The schedule and the status live in
// native_updater.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/attempt_guard.h"
#include "base/async/cancel.h"
#include "base/async/generation.h"
#include "base/async/timer.h"
#include "base/net/http_session.h"
#include "updater/native_updater.h"
#include "updater/update_manifest.h"

namespace mb::updater {

class UpdaterCore : public std::enable_shared_from_this<UpdaterCore> {
 public:
  UpdaterCore(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
              TerminationRequests& termination);
  UpdaterCore(const UpdaterCore&) = delete;
  UpdaterCore& operator=(const UpdaterCore&) = delete;

  UpdateStatus status() const { return status_; }
  const std::filesystem::path& directory() const { return config_.directory; }
  bool beta() const;
  // A first check after config.firstCheck, then one every config.interval.
  void begin();
  // Starts a check unless one runs or an update is staged.
  void check();
  // Forgets the chosen release; a check still running reports nothing more.
  void channelChanged();
  // Ends every activity; the tasks still running find their guards closed
  // and stop.
  void close();

  // The hand-off of the staged update to the installer.
  static Task<void> performInstall(std::shared_ptr<UpdaterCore> self, bool restart);

 private:
  // native_updater.cpp
  static Task<void> runCheck(std::shared_ptr<UpdaterCore> self);
  // Replaces the status, logs it and reports it.
  void set(UpdateState state, const std::string& message, std::optional<double> percent = std::nullopt);
  void log(const std::string& entry) const;
  // A guard on the channel as it is now: it closes with the service and is
  // superseded by the next channel change.
  AttemptGuard onThisChannel() const { return AttemptGuard(cancel_, channels_, channels_.value()); }

  // update_check.cpp: one whole check; every outcome is a status.
  static Task<void> performCheck(std::shared_ptr<UpdaterCore> self);
  // One check, with what its steps have found so far.
  struct CheckRun;
  using CheckStep = AttemptGuard::Step<UpdaterCore, CheckRun>;
  static const CheckStep kCheckSteps[];
  // The steps, in kCheckSteps' order.
  Task<void> chooseRelease(std::shared_ptr<CheckRun> run);
  Task<void> fetchPackage(std::shared_ptr<CheckRun> run);
  Task<void> expandPackage(std::shared_ptr<CheckRun> run);
  Task<void> verifyBundle(std::shared_ptr<CheckRun> run);
  Task<void> installBundle(std::shared_ptr<CheckRun> run);
  Task<std::vector<UpdateManifest>> findManifests(std::shared_ptr<CheckRun> run);
  Task<UpdateManifest> latestFromService(std::shared_ptr<CheckRun> run);
  Task<UpdateManifest> signedManifest(std::shared_ptr<CheckRun> run, std::vector<std::string> urls);
  Task<std::string> small(std::shared_ptr<CheckRun> run, std::vector<std::string> urls);

  LocalState& store_;
  const UpdaterConfig config_;
  UpdaterEvents& events_;
  NetworkRelease& network_;
  TerminationRequests& termination_;

  // Set when the service is destroyed: work still running finds it, stops
  // and touches none of the references above again.
  bool closed_ = false;
  std::shared_ptr<CancelToken> cancel_ = CancelToken::create();  // cancelled then; the guards' lifetime
  std::shared_ptr<HttpSession> session_;                         // the manifest requests

  UpdateStatus status_;
  bool checking_ = false;                        // a check runs
  std::optional<std::filesystem::path> staged_;  // the verified, unpacked bundle about to be installed
  std::optional<UpdateManifest> manifest_;       // the release the last check chose
  Generation channels_;                          // raised by every channel change
  std::unique_ptr<Timer> timer_;                 // the periodic check
};

}  // namespace mb::updater
