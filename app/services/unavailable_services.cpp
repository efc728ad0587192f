// The stand-ins for the services that later subsystems build. Each refuses
// its work with its own sentence; what has nothing to undo succeeds.
#include "app/core/app_error.h"
#include "app/services/assistant.h"
#include "app/services/school.h"
#include "app/services/updater.h"
#include "app/services/user_services.h"
#include "app/services/vpn_service.h"
#include "app/state/local_state.h"

namespace mb {

// ---- VPN ----

Json UnavailableVpnService::status() const {
  // All three fields agree that no tunnel is up; disconnect() answers with this same object.
  return Json{{"state", "disconnected"}, {"connected", false}, {"canDisconnect", false}};
}
Json UnavailableVpnService::subscriptionInfo() {
  return Json{{"url", ""}, {"configured", false}, {"suggestedURL", ""}};
}
// Not a coroutine, so the error leaves the call itself rather than travelling through a task.
Json UnavailableVpnService::setSubscription(std::string) { throw AppError(kUnavailable); }
// Nothing is ever stored, so clearing succeeds and reports the same unconfigured state however
// often it is called.
Json UnavailableVpnService::clearSubscription() { return subscriptionInfo(); }
Task<Json> UnavailableVpnService::nodes() {
  throw AppError(kUnavailable);
  // Never reached, but a co_return in the body is what makes this function a coroutine. The throw
  // therefore goes to the task's promise instead of straight out of the call; without this line it
  // would escape directly. The other throwing tasks below follow the same pattern.
  co_return Json();
}
Task<Json> UnavailableVpnService::connect(std::string) {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<Json> UnavailableVpnService::disconnect() { co_return status(); }
Task<Json> UnavailableVpnService::latency() {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<Json> UnavailableVpnService::wechat() {
  throw AppError(kUnavailable);
  co_return Json();
}

// ---- updater ----

UnavailableUpdater::UnavailableUpdater(std::filesystem::path stateDirectory)
    : directory_(std::move(stateDirectory) / "updates") {}
Json UnavailableUpdater::status() const {
  // The percentage is JSON null, meaning no progress to show, which a reader must tell apart from
  // 0.
  return Json{{"state", "idle"}, {"message", "Ready to check for updates."}, {"percent", nullptr}};
}
// Only a path, "updates" under the state directory; nothing here creates it on disk.
std::filesystem::path UnavailableUpdater::directory() const { return directory_; }
bool UnavailableUpdater::beta() const { return false; }
void UnavailableUpdater::begin() {}
// Leaves no trace: status() still reports "idle" afterwards.
void UnavailableUpdater::check() {}
void UnavailableUpdater::channelChanged() {}
Task<void> UnavailableUpdater::install(bool) {
  throw AppError(kUnavailable);
  co_return;
}

// ---- assistant ----

Json UnavailableAssistant::status() const {
  return Json{{"eligible", false}, {"reason", "processor"}, {"phase", "unsupported"},
              {"percent", 0},      {"message", ""},         {"sizeMB", 1117}};
}
bool UnavailableAssistant::wantsLoginItem() const { return false; }
void UnavailableAssistant::begin() {}
void UnavailableAssistant::pause() {}
void UnavailableAssistant::resume() {}
Task<Json> UnavailableAssistant::ask(Json) {
  throw AppError(kUnavailable);
  co_return Json();
}
// Throws directly at the caller, unlike ask(), whose error passes through its task.
void UnavailableAssistant::relaunch() { throw AppError(kUnavailable); }
void UnavailableAssistant::stopWorker() {}

// ---- user services ----

void UnavailableUserServices::applyWindowAppearance() {}
Task<Json> UnavailableUserServices::saveSettings(Json) {
  throw AppError(kUnavailable);
  co_return Json();
}
// Completes normally with nothing scheduled, so awaiting it needs no error handling.
Task<void> UnavailableUserServices::scheduleReminders() { co_return; }
Task<Json> UnavailableUserServices::translate(Json) {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<Json> UnavailableUserServices::openForum(GtkWindow*) {
  throw AppError(kUnavailable);
  co_return Json();
}
Task<void> UnavailableUserServices::clearForum() { co_return; }
Json UnavailableUserServices::openMap(std::string) { throw AppError(kUnavailable); }
// Succeeds without storing anything, so notice() stays empty afterwards.
Task<void> UnavailableUserServices::fetchNotice() { co_return; }
std::optional<Json> UnavailableUserServices::notice() const { return std::nullopt; }

}  // namespace mb
