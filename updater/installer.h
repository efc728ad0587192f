// The installer process (--native-installer): waits for the app to exit,
// re-verifies both bundles, swaps them keeping a backup, starts the new app
// and waits for its start-up marker, and rolls back on any failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mb::updater {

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
};

// Runs the installer on its 7 words (the flag first). Throws the sentence the
// process ends with: the argument and path refusals, the app that did not
// exit, or, after a rollback, the original error (or the restoration
// failure).
void runInstaller(const std::vector<std::string>& arguments, const InstallerOptions& options);

}  // namespace mb::updater
