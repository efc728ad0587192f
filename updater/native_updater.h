// The app's updater: periodic checks for signed releases on the user's
// channel, the verified download and unpacking of the newest eligible one,
// and the hand-off to the installer process. Main context only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/net/resumable_download.h"
#include "updater/release_settings.h"
#include "updater/updater.h"

namespace mb {
class LocalState;
class TerminationRequests;
}  // namespace mb

namespace mb::updater {

class UpdaterCore;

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

class NativeUpdater final : public Updater {
 public:
  NativeUpdater(LocalState& store, UpdaterConfig config, UpdaterEvents& events, NetworkRelease& network,
                TerminationRequests& termination);
  // Work still in flight is cancelled and reports nothing more.
  ~NativeUpdater() override;
  NativeUpdater(const NativeUpdater&) = delete;
  NativeUpdater& operator=(const NativeUpdater&) = delete;

  UpdateStatus status() const override;
  std::filesystem::path directory() const override;
  bool beta() const override;
  // A first check after config.firstCheck, then one every config.interval.
  void begin() override;
  void check() override;
  void channelChanged() override;
  Task<void> install(bool restart) override;

 private:
  std::shared_ptr<UpdaterCore> core_;  // shared with the running check and timers
};

}  // namespace mb::updater
