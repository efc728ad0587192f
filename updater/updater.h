// What the app core needs of the updater, and what the updater needs of
// the app.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/task.h"

namespace mb::updater {

// What the updater is doing.
enum class UpdateState {
  idle,         // waiting for the next check
  checking,     // a check runs
  upToDate,     // the last check found nothing newer
  downloading,  // the chosen release is downloaded and verified
  ready,        // a verified update waits for the app to quit (part of the vocabulary; no check sets it)
  installing,   // the installer takes over
  error,        // the last check or installation failed; the message says why
};

// The state's word on the page and in update.log: "idle", "checking",
// "up-to-date", "downloading", "ready", "installing", "error".
const char* stateName(UpdateState state);

// What the page shows of the updater.
struct UpdateStatus {
  UpdateState state = UpdateState::idle;
  std::string message;            // one sentence for the user
  std::optional<double> percent;  // download progress 0-100, 100 while installing
  // Present from the first change on; the status at start has only the
  // three fields above.
  struct Details {
    std::string currentVersion;          // the running app's version
    std::string channel;                 // "stable" or "beta"
    std::optional<std::string> version;  // the release the last check chose
  };
  std::optional<Details> details;
};

// Told of each new update status, in order.
class UpdaterEvents {
 public:
  virtual ~UpdaterEvents() = default;
  virtual void updateChanged(const UpdateStatus& status) = 0;
};

// What must happen before the installer takes over: the VPN gives the
// network back, so no routes point into a tunnel whose helper goes away.
// Throws when it cannot.
class NetworkRelease {
 public:
  virtual ~NetworkRelease() = default;
  virtual Task<void> releaseNetwork() = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;

  virtual UpdateStatus status() const = 0;
  // The folder "updates" in the state directory; it holds "update.log".
  virtual std::filesystem::path directory() const = 0;
  // True when the stored channel is exactly "beta".
  virtual bool beta() const = 0;
  // Starts the schedule of checks.
  virtual void begin() = 0;
  // Starts a check after the current main-loop callback, unless one runs or
  // an update is staged; the status is unchanged when it returns.
  virtual void check() = 0;
  // Forgets the chosen and staged release; a running check ends at idle.
  virtual void channelChanged() = 0;
  // Starts the installer, sets UpdateState::installing and asks the app to terminate;
  // throws on any failure before the installer runs. With `restart` the
  // installer starts the new app normally, else it only lets it verify
  // itself.
  virtual Task<void> install(bool restart) = 0;
};

}  // namespace mb::updater
