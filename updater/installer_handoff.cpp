// The hand-off of a staged update to the installer process: a last check
// that the release is still wanted and sound, the network released, a copy
// of our own program started as the installer, and the app asked to quit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/async/offload.h"
#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/termination.h"
#include "base/core/texts.h"
#include "base/core/unique_fd.h"
#include "updater/app_verification.h"
#include "updater/install_command.h"
#include "updater/updater_core.h"
#include "updater/process_tools.h"
#include "updater/update_files.h"
#include "updater/installer.h"

namespace mb::updater {
namespace {

constexpr const char* kHelperName = "native-install-helper";
// The program is copied in pieces of this size.
constexpr std::size_t kCopyChunkBytes = 1048576;

// A fresh byte copy of `image` at `helper`, mode 0700. The old copy is
// removed first: a running program cannot be opened for writing.
void copyProgram(const std::filesystem::path& image, const std::filesystem::path& helper) {
  ::unlink(helper.c_str());
  // Opened before the helper is created, so a missing image leaves no empty helper behind.
  UniqueFd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw AppError("Cannot locate the installer executable.");
  // O_EXCL makes the open fail if something has appeared at this path since the unlink, instead of
  // writing into it.
  UniqueFd out(::open(helper.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) throw std::system_error(errno, std::generic_category(), helper.string());
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), image.string());
    if (n == 0) break;
    if (!writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      throw std::system_error(errno, std::generic_category(), helper.string());
    }
  }
  // The umask can take bits from the mode given to open, so it is set again here. The close is
  // checked because a write error may surface only then, and it must come before the helper is
  // started: a file still open for writing cannot be executed.
  if (::fchmod(out.get(), 0700) != 0 || out.close() != 0) {
    throw std::system_error(errno, std::generic_category(), helper.string());
  }
}

}  // namespace

// Checks and prepares everything first and starts the installer only at the end, so a failure on
// the way throws with the app still running and the installed bundle untouched. The shared pointer
// is taken by value to keep the core alive while the coroutine is suspended.
Task<void> UpdaterCore::performInstall(std::shared_ptr<UpdaterCore> self, bool restart) {
  if (!self->staged_ || !self->manifest_) throw AppError("No verified update is ready.");
  const AttemptGuard handoff = self->onThisChannel();
  const UpdaterConfig& config = self->config_;
  if (!self->manifest_->eligible(config.currentVersion, self->beta(), failedVersions(config.directory),
                                  systemVersion())) {
    // Both are dropped, so another call stops at the first check until a new update has been
    // staged.
    self->staged_.reset();
    self->manifest_.reset();
    self->set(UpdateState::idle, "The selected update no longer matches this channel.");
    throw AppError("Check for updates again on the selected channel.");
  }

  co_await self->network_.releaseNetwork();
  handoff.checkOpen();
  // Other code may have run during the wait, so the staged update is checked again before it is
  // dereferenced below.
  if (!handoff.current() || !self->staged_ || !self->manifest_) {
    throw AppError("The update channel changed. Check again before installing.");
  }
  // From here on the work uses these copies, so a later reset of staged_ or manifest_ cannot pull
  // the values away from the lambda or the command line.
  const std::filesystem::path staged = *self->staged_;
  const std::string version = self->manifest_->version;
  auto verify = [staged, version, architecture = config.architecture,
                 fingerprint = config.release.trust.sealFingerprint] {
    verifyApp(staged, version, architecture, fingerprint);
  };
  co_await offload(std::move(verify));
  handoff.checkOpen();

  const std::optional<std::filesystem::path> bundle = bundleOfExecutable(config.executable);
  if (!bundle || !replaceableLocation(*bundle)) throw AppError(texts::kMoveToApplications);

  // The installer runs from this copy in the update folder, outside the bundle that it moves
  // aside.
  const std::filesystem::path helper = config.directory / kHelperName;
  auto copy = [image = config.image, helper] { copyProgram(image, helper); };
  co_await offload(std::move(copy));
  handoff.checkOpen();
  // The installer takes the mere existence of this file as proof that the new app started. A
  // marker left from an earlier attempt would make it delete the backup at once, so it is removed
  // before the installer starts.
  const std::filesystem::path marker = stagingFolder(config.directory) / version / kMarkerName;
  ::unlink(marker.c_str());
  std::vector<std::string> argv = toArgs(InstallCommand{.pid = ::getpid(),
                                                        .installed = *bundle,
                                                        .staged = staged,
                                                        .marker = marker,
                                                        .version = version,
                                                        .restart = restart});
  // toArgs() begins with the flag, so the helper's path goes in front as argv[0] and the flag
  // becomes argv[1].
  argv.insert(argv.begin(), helper.string());
  (void)spawnDetached(argv);
  self->set(UpdateState::installing, "Installing the verified update\u2026");
  // The installer is already waiting for the process id passed above and gives up after 120 checks
  // 500 ms apart by default, so the app has to exit within about 60 seconds.
  self->termination_.requestTermination();
}

}  // namespace mb::updater
