// What the app core needs of the user services: settings, reminders,
// translation, the forum, the campus directory and the service notice.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

typedef struct _GtkWindow GtkWindow;

namespace mb::services {

// The user services' announcements to the page: "settings", "forum" and
// "notice", each with its value.
class Announcements {
 public:
  virtual ~Announcements() = default;
  virtual void announce(const std::string& name, const Json& value) = 0;
};

class UserServices {
 public:
  virtual ~UserServices() = default;

  virtual void applyWindowAppearance() = 0;
  virtual Task<Json> saveSettings(Json patch) = 0;
  virtual Task<void> scheduleReminders() = 0;
  virtual Task<Json> translate(Json request) = 0;
  virtual Task<Json> openForum(GtkWindow* parent) = 0;
  virtual Task<void> clearForum() = 0;
  virtual Json openMap(std::string room) = 0;
  virtual Task<void> fetchNotice() = 0;
  // The service notice, when one is held.
  virtual std::optional<Json> notice() const = 0;
};

// Until the user services land: nothing to save, remind, translate or open;
// clearing and rebuilding succeed because there is nothing to clear.
class UnavailableUserServices final : public UserServices {
 public:
  static constexpr const char* kUnavailable = "This feature is not available in this build.";

  void applyWindowAppearance() override;
  Task<Json> saveSettings(Json patch) override;
  Task<void> scheduleReminders() override;
  Task<Json> translate(Json request) override;
  Task<Json> openForum(GtkWindow* parent) override;
  Task<void> clearForum() override;
  Json openMap(std::string room) override;
  Task<void> fetchNotice() override;
  std::optional<Json> notice() const override;
};

}  // namespace mb::services
