// UpdaterCore: the updater service itself. `NativeUpdater` (native_updater.h)
// is its face to the app and owns it; the two long tasks below work on it
// through a shared pointer and find it closed once the service is gone:
// the check (update_check.cpp) and the hand-off to the installer
// (installer_handoff.cpp). Only these three files include this header.
#pragma once

#include <memory>
#include <optional>

#include "base/async/cancel.h"
#include "base/async/timer.h"
#include "base/net/http_session.h"
#include "updater/native_updater.h"
#include "updater/update_manifest.h"

namespace mb::updater {

struct UpdaterCore {
  UpdaterCore(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
       TerminationRequests& termination);

  LocalState& store;
  const UpdaterConfig config;
  UpdaterEvents& events;
  NetworkRelease& network;
  TerminationRequests& termination;

  // Set when the service is destroyed: work still running finds it, stops
  // and touches none of the references above again.
  bool closed = false;
  std::shared_ptr<CancelToken> cancel = CancelToken::create();  // cancelled then
  std::shared_ptr<HttpSession> session;                         // the manifest requests

  UpdateStatus status;
  bool checking = false;                        // a check runs
  std::optional<std::filesystem::path> staged;  // the verified, unpacked bundle about to be installed
  std::optional<UpdateManifest> manifest;       // the release the last check chose
  std::int64_t generation = 0;                  // raised by every channel change
  std::unique_ptr<Timer> timer;                 // the periodic check

  bool beta() const;
  // Replaces the status, logs it and reports it.
  void set(const std::string& state, const std::string& message, std::optional<double> percent = std::nullopt);
  void log(const std::string& entry) const;
  // Throws CancelledError once the service is gone.
  void checkOpen() const;
};

// One whole update check; every outcome is a status.
Task<void> performCheck(std::shared_ptr<UpdaterCore> core);
// The hand-off of the staged update to the installer.
Task<void> performInstall(std::shared_ptr<UpdaterCore> core, bool restart);

}  // namespace mb::updater
