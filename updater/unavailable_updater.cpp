// Until the updater lands: idle, never finds an update.
#include "updater/updater.h"

#include "base/core/app_error.h"

namespace mb::updater {

// The updates subfolder is the same one that updatesFolder names.
UnavailableUpdater::UnavailableUpdater(std::filesystem::path stateDirectory)
    : directory_(std::move(stateDirectory) / "updates") {}
Json UnavailableUpdater::status() const {
  return Json{{"state", "idle"}, {"message", "Ready to check for updates."}, {"percent", nullptr}};
}
std::filesystem::path UnavailableUpdater::directory() const { return directory_; }
bool UnavailableUpdater::beta() const { return false; }
void UnavailableUpdater::begin() {}
void UnavailableUpdater::check() {}
void UnavailableUpdater::channelChanged() {}
Task<void> UnavailableUpdater::install(bool) {
  throw AppError(kUnavailable);
  // Never reached, but it makes the function a coroutine, so the exception goes to the task's
  // promise instead of leaving the call as a plain throw.
  co_return;
}

}  // namespace mb::updater
