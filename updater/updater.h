// What the app core needs of the updater.
#pragma once

#include <filesystem>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb::updater {

// Told of each new update status.
class UpdaterEvents {
 public:
  virtual ~UpdaterEvents() = default;
  virtual void updateChanged(const Json& status) = 0;
};

// What must happen before the installer takes over: the VPN gives the
// network back. Throws when it cannot.
class NetworkRelease {
 public:
  virtual ~NetworkRelease() = default;
  virtual Task<void> releaseNetwork() = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;

  // The update status; its "state" is "idle", "downloading", "ready",
  // "installing" or "error".
  virtual Json status() const = 0;
  // The folder "updates" in the state directory; it holds "update.log".
  virtual std::filesystem::path directory() const = 0;
  // True when the stored channel is "beta".
  virtual bool beta() const = 0;
  virtual void begin() = 0;
  virtual void check() = 0;
  virtual void channelChanged() = 0;
  // Starts the installer, sets "installing" and asks the app to terminate;
  // throws on any failure before the installer runs.
  virtual Task<void> install(bool restart) = 0;
};

// Until the updater lands: idle, never finds an update.
class UnavailableUpdater final : public Updater {
 public:
  static constexpr const char* kUnavailable = "Updates are not available in this build.";

  explicit UnavailableUpdater(std::filesystem::path stateDirectory);
  Json status() const override;
  std::filesystem::path directory() const override;
  bool beta() const override;
  void begin() override;
  void check() override;
  void channelChanged() override;
  Task<void> install(bool restart) override;

 private:
  std::filesystem::path directory_;  // <state>/updates
};

}  // namespace mb::updater
