// The app's updater: periodic checks for signed releases on the user's
// channel, the verified download and unpacking of the newest eligible one,
// and the hand-off to the installer process. Main context only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "updater/package_download.h"
#include "updater/release_settings.h"

namespace mb {
class LocalState;
class TerminationRequests;
}  // namespace mb

namespace mb::updater {

// What the page shows of the updater.
struct UpdateStatus {
  // "idle", "checking", "up-to-date", "downloading", "installing" or
  // "error" ("ready" is part of the vocabulary but never set).
  std::string state;
  std::string message;            // one sentence for the user
  std::optional<double> percent;  // download progress 0-100, 100 while installing
  // Present from the first change on (the status at start has only the
  // three fields above).
  struct Details {
    std::string currentVersion;          // the running app's version
    std::string channel;                 // "stable" or "beta"
    std::optional<std::string> version;  // the release the last check chose
  };
  std::optional<Details> details;
};

// The updater's listener: every status change, in order.
class UpdaterEvents {
 public:
  virtual ~UpdaterEvents() = default;
  virtual void updateChanged(const UpdateStatus& status) = 0;
};

// What must happen to the network before the app is replaced: the VPN is
// disconnected, so that no routes point into a tunnel whose helper goes away.
class NetworkRelease {
 public:
  virtual ~NetworkRelease() = default;
  virtual Task<void> releaseNetwork() = 0;
};

struct UpdaterCore;

struct UpdaterConfig {
  std::filesystem::path directory;  // the updates folder, <state>/updates
  ReleaseSettings release;          // trust anchors and release sources
  std::string currentVersion;       // the running app's version
  std::string architecture = kArchitecture;
  // The running program: its bundle must be replaceable, and `image` (the
  // file the process was started from) is copied to start the installer.
  std::filesystem::path executable;
  std::filesystem::path image = "/proc/self/exe";
  // The first check waits this long after begin(); then one per interval.
  std::chrono::milliseconds firstCheck{8000};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
  // Each manifest request may wait this long for data.
  std::chrono::milliseconds manifestTimeout{90000};
  DownloadOptions download;  // its caFile also serves the manifest requests
};

class NativeUpdater {
 public:
  NativeUpdater(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
                TerminationRequests& termination);
  // Work still in flight is cancelled and reports nothing more.
  ~NativeUpdater();
  NativeUpdater(const NativeUpdater&) = delete;
  NativeUpdater& operator=(const NativeUpdater&) = delete;

  UpdateStatus status() const;
  // The updates folder; it holds update.log.
  std::filesystem::path directory() const;
  // True when the stored channel is exactly "beta".
  bool beta() const;
  // Starts the schedule: a first check after config.firstCheck, then one
  // every config.interval.
  void begin();
  // Starts a check after the current main-loop callback, unless one runs or
  // an update is staged; the status is unchanged when it returns.
  void check();
  // Forgets the chosen and staged release; a running check ends at idle.
  void channelChanged();
  // Hands the staged update to the installer process and asks the app to
  // quit; with `restart` the installer starts the new app normally, else it
  // only lets it verify itself. Throws on any failure before the installer
  // runs.
  Task<void> install(bool restart);

 private:
  std::shared_ptr<UpdaterCore> core_;  // shared with the running check and timers
};

}  // namespace mb::updater
