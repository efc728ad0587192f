// The installer: the process (install_command.h) that waits for the app to
// exit, re-verifies both bundles, swaps them keeping a backup, starts the new
// app and waits for its start-up marker, and rolls back on any failure; and
// the new app's side, which writes that marker.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mb::updater {

// The new app's command line as the installer starts it, which the app
// reads back: the argument that names the start-up marker (the path follows
// the "="), and the one that asks it only to verify itself and quit (a swap
// that restarts nothing). Then the marker's name in staging/<version>/.
inline constexpr std::string_view kMarkerFlag = "--marrowby-update-marker=";
inline constexpr std::string_view kVerifyOnlyFlag = "--marrowby-update-verify-only";
inline constexpr const char* kMarkerName = "launched.marker";

class UpdateInstaller {
 public:
  // Writes "ready\n" into the marker named by the first kMarkerFlag
  // argument, after checking that it is
  // <state>/updates/staging/<version>/launched.marker. Does nothing without
  // such an argument. Throws "Invalid update startup marker." or the write
  // failure.
  static void acknowledge(const std::vector<std::string>& argv,
                          const std::filesystem::path& stateDirectory);

  // The installer mode; `arguments` is its command line (install_command.h),
  // the flag first. `modeFlags` are the first arguments of the executable's
  // process modes (its own among them).
  static void perform(const std::vector<std::string>& arguments, const std::vector<std::string>& modeFlags);
};

struct InstallerOptions {
  // The state directory of the user running the installer; staged bundles
  // and markers must lie in its updates/staging.
  std::filesystem::path stateDirectory;
  // The pinned fingerprint of the release seal key (ReleaseTrust).
  std::string sealFingerprint;
  // The architecture bundles must run on.
  std::string architecture = "x64";
  // The app gets this many checks, this far apart, to exit (60 s).
  std::chrono::milliseconds exitPoll{500};
  int exitChecks = 120;
  // The new app gets this many checks, this far apart, to write its marker
  // (90 s).
  std::chrono::milliseconds markerPoll{500};
  int markerChecks = 180;
  // The first arguments of the executable's process modes: a process of the
  // installed executable running one of them is no app copy, and a rollback
  // leaves it alone.
  std::vector<std::string> modeFlags;
  // How the installer waits between two checks; tests replace it to see the
  // waits without spending them.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
  };
};

// Runs the installer on its command line (install_command.h, the flag
// first). Throws the sentence the process ends with: the argument and path
// refusals, the app that did not exit, or, after a rollback, the original
// error (or the restoration failure).
void runInstaller(const std::vector<std::string>& arguments, const InstallerOptions& options);

}  // namespace mb::updater
