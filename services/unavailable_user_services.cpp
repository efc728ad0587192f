// Until the user services land: nothing to save, remind, translate or
// open; clearing and rebuilding succeed because there is nothing to clear.
#include "services/user_services.h"

#include "base/core/app_error.h"

namespace mb::services {

void UnavailableUserServices::applyWindowAppearance() {}
Task<Json> UnavailableUserServices::saveSettings(Json) {
  throw AppError(kUnavailable);
  co_return Json();
}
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
Task<void> UnavailableUserServices::fetchNotice() { co_return; }
std::optional<Json> UnavailableUserServices::notice() const { return std::nullopt; }

}  // namespace mb::services
