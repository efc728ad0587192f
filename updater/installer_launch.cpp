/*
 * Holds the two entry points around the installer. The new app calls acknowledge() to write the
 * marker the installer is polling for, and the installer process calls perform(), which fills in
 * this user's state folder and the build's pinned fingerprint and leaves the waiting times at
 * their defaults.
 */
#include "updater/installer.h"

#include <sys/stat.h>

#include <system_error>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/identity.h"
#include "base/core/regex.h"
#include "updater/release_settings.h"
#include "updater/update_files.h"
#include "updater/update_manifest.h"

namespace mb::updater {

void UpdateInstaller::acknowledge(const std::vector<std::string>& argv,
                                  const std::filesystem::path& stateDirectory) {
  const std::string* argument = nullptr;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with(kMarkerFlag)) {
      argument = &argv[i];
      break;
    }
  }
  if (!argument) return;
  // Normalised first, so that ".." parts are resolved before the prefix is compared.
  const std::filesystem::path marker =
      std::filesystem::path(argument->substr(kMarkerFlag.size())).lexically_normal();
  const std::filesystem::path staging = stagingFolder(updatesFolder(stateDirectory)).lexically_normal();
  const std::string stagingPrefix = staging.string() + "/";
  // The marker must lie exactly one folder below staging: <staging>/<version>/launched.marker
  // passes, while a marker directly in staging or one level deeper fails the parent comparison.
  if (!marker.is_absolute() || marker.filename() != kMarkerName ||
      !marker.string().starts_with(stagingPrefix) ||
      marker.parent_path().parent_path() != staging ||
      !matches(marker.parent_path().filename().string(), kTagPattern)) {
    throw AppError("Invalid update startup marker.");
  }
  secureDirectory(marker.parent_path());
  atomicWrite(marker, "ready\n");
}

void UpdateInstaller::perform(const std::vector<std::string>& arguments, const std::vector<std::string>& modeFlags) {
  runInstaller(arguments, InstallerOptions{.stateDirectory = stateDirectory(),
                                           .sealFingerprint = buildReleaseSettings().trust.sealFingerprint,
                                           .modeFlags = modeFlags});
}

}  // namespace mb::updater
