#include "updater/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/core/plist.h"
#include "base/core/subprocess.h"
#include "base/core/uuid.h"
#include "updater/app_verification.h"
#include "updater/install_command.h"
#include "updater/process_tools.h"
#include "updater/update_files.h"

namespace mb::updater {
namespace {

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One installation: the paths it works on and what it has done so far, so
// that a failure can be rolled back.
class Installation {
 public:
  Installation(const InstallCommand& command, const InstallerOptions& options)
      : installed_(command.installed),
        staged_(command.staged),
        marker_(command.marker),
        version_(command.version),
        restart_(command.restart),
        options_(options),
        updates_(updatesFolder(options.stateDirectory)),
        backup_(installed_.parent_path() / (".Marrowby-backup-" + randomUuid() + ".app")),
        temporary_(installed_.parent_path() / (".Marrowby-update-" + randomUuid() + ".app")),
        rootOnly_(!isReplaceableByNonRoot(installed_.parent_path().string())) {}

  void run() {
    ::unlink((updates_ / "install-result.json").c_str());
    try {
      swapAndLaunch();
    } catch (...) {
      rollBack(std::current_exception());
    }
  }

 private:
  // A system tool on the installation's folder: directly when we may write
  // there, else as administrator (one prompt per tool).
  void command(const std::string& tool, const std::vector<std::string>& args) const {
    if (::faccessat(AT_FDCWD, installed_.parent_path().c_str(), W_OK, AT_EACCESS) == 0) {
      (void)mb::run(tool, args);
    } else {
      elevatedCommand(tool, args);
    }
  }

  void removeTree(const std::filesystem::path& path) const {
    try {
      command("/bin/rm", {"-rf", path.string()});
    } catch (const std::exception&) {
      // What cannot be removed is left behind; the rest goes on.
    }
  }

  std::filesystem::path executable() const { return installed_ / "Contents" / "MacOS" / "Marrowby"; }

  void swapAndLaunch() {
    verifyApp(staged_, version_, options_.architecture, options_.sealFingerprint);

    // Only a correctly sealed copy of this app is ever replaced.
    const Json info = readPlistFile(installed_ / "Contents" / "Info.plist");
    const std::string* installedVersion = stringMember(info, "CFBundleShortVersionString");
    if (!info.is_object() || !installedVersion) throw AppError("The installed application identity is missing.");
    verifyApp(installed_, *installedVersion, options_.architecture, options_.sealFingerprint);

    if (rootOnly_) {
      // Nothing may be writable by others in a folder only root may change,
      // not even for a moment: a handle opened then would outlive any later
      // fix. The staged bundle is the installing user's own.
      (void)mb::run("/bin/chmod", {"-R", "go-w", "--", staged_.string()});
    }
    command("/bin/cp", {"-R", "--no-dereference", "--preserve=mode,timestamps", "--", staged_.string(),
                        temporary_.string()});
    if (rootOnly_) {
      // Whatever the staged bundle carried, the copy there is root's and
      // writable by no one else.
      command("/bin/chown", {"-R", "--no-dereference", "root:root", "--", temporary_.string()});
      command("/bin/chmod", {"-R", "go-w", "--", temporary_.string()});
    }
    // The copy in the protected folder is what gets installed, so it is the
    // one checked last.
    verifyApp(temporary_, version_, options_.architecture, options_.sealFingerprint,
              rootOnly_ ? BundlePlace::rootOnly : BundlePlace::anywhere);

    command("/bin/mv", {"-T", installed_.string(), backup_.string()});
    try {
      command("/bin/mv", {"-T", temporary_.string(), installed_.string()});
    } catch (...) {
      try {
        command("/bin/mv", {"-T", backup_.string(), installed_.string()});
      } catch (const std::exception&) {
        // The failure handling tries the restoration again.
      }
      throw;
    }

    std::vector<std::string> argv = {executable().string(), std::string(kMarkerFlag) + marker_.string()};
    if (!restart_) argv.emplace_back(kVerifyOnlyFlag);
    pid_t child = 0;
    try {
      child = spawnDetached(argv);
    } catch (...) {
      launched_ = true;
      throw;
    }

    for (int check = 0; check < options_.markerChecks; ++check) {
      if (pathExists(marker_)) {
        removeTree(backup_);
        return;
      }
      ::waitpid(child, nullptr, WNOHANG);  // a copy that quit is not left a zombie
      options_.sleep(options_.markerPoll);
    }
    launched_ = true;
    throw AppError("The new application did not confirm startup.");
  }

  [[noreturn]] void rollBack(std::exception_ptr failure) {
    try {
      writeInstallResult(updates_, "The update could not be installed: " + describe(failure));
    } catch (const std::exception&) {
      // The next start then shows no reason; the rollback matters more.
    }
    if (launched_) killInstalledCopies(installed_, options_.modeFlags);
    if (pathExists(temporary_)) removeTree(temporary_);
    if (pathExists(backup_)) {
      if (pathExists(installed_)) removeTree(installed_);
      try {
        command("/bin/mv", {"-T", backup_.string(), installed_.string()});
      } catch (const std::exception&) {
        const std::string message =
            "The update failed and automatic restoration could not finish. The previous signed application is "
            "retained at " +
            backup_.string();
        try {
          writeInstallResult(updates_, message);
        } catch (const std::exception&) {
        }
        throw AppError(message);
      }
    }
    if (launched_) rememberFailedVersion(updates_, version_);
    try {
      (void)spawnDetached({executable().string()});
    } catch (const std::exception&) {
      // The user can start the app again by hand.
    }
    std::rethrow_exception(failure);
  }

  const std::filesystem::path installed_;
  const std::filesystem::path staged_;
  const std::filesystem::path marker_;
  const std::string version_;
  const bool restart_;
  const InstallerOptions& options_;
  const std::filesystem::path updates_;
  const std::filesystem::path backup_;     // .Marrowby-backup-<UUID>.app beside the installed bundle
  const std::filesystem::path temporary_;  // .Marrowby-update-<UUID>.app beside it
  // The installed bundle's folder is one that only root may change: the
  // copy there must end root's and writable by no one else.
  const bool rootOnly_;
  // Set only when the new app could not be started or never confirmed its
  // start; only then are its copies killed and its version remembered.
  bool launched_ = false;
};

bool insideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return path.string().starts_with(folder.string() + "/");
}

}  // namespace

void runInstaller(const std::vector<std::string>& arguments, const InstallerOptions& options) {
  const InstallCommand command = fromArgs(arguments);
  const std::filesystem::path staging = stagingFolder(updatesFolder(options.stateDirectory)).lexically_normal();
  if (!command.installed.is_absolute() || !replaceableLocation(command.installed) ||
      !insideFolder(command.staged, staging) || !insideFolder(command.marker, staging) ||
      command.marker.filename() != kMarkerName) {
    throw AppError("Installer path validation failed.");
  }

  for (int check = 0; check < options.exitChecks && processAnswers(command.pid); ++check) {
    options.sleep(options.exitPoll);
  }
  if (processAnswers(command.pid)) throw AppError("The application did not exit; update cancelled.");

  Installation(command, options).run();
}

}  // namespace mb::updater
