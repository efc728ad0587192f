// UserStore: the user services' keys of the state store, read and written
// through one typed accessor. The settings, "reminderIDs" and "notice"
// belong to the user services; the school's "snapshot" is only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/core/json_util.h"
#include "services/notice.h"
#include "services/settings_rules.h"

namespace mb {
class LocalState;
}

namespace mb::services {

// The desktop's languages, most preferred first, as GLib reads them from the
// environment ("zh_CN.UTF-8", "zh_CN", "zh", "C"): what interfaceLanguage()
// and webLanguages() resolve "system" over.
std::vector<std::string> desktopLanguages();

class UserStore {
 public:
  explicit UserStore(LocalState& store) : store_(store) {}
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // "appearance" as text, or "system" when missing or of another type.
  std::string appearance() const;
  // The colour of the stored accent (the default colour when unknown).
  std::string accentColour() const;
  // Class reminders are off only when "reminders" is the Boolean false.
  bool remindersOn() const;
  // The stored login-item flag: "autostart" when it is a Boolean, else false.
  bool autostart() const;
  Settings settings() const;

  // The whole stored object, for the rollback of a failed save.
  Json snapshot() const;
  // Applies and validates the patch's settings keys. Throws the store's error.
  void saveSettings(const SettingsPatch& patch);
  // Writes the whole object back. Throws.
  void restore(Json object);

  // The school snapshot's schedule items; empty unless every item is an object.
  std::vector<Json> scheduleItems() const;
  // "reminderIDs": the identifiers of the last completed reminder rebuild;
  // empty when missing or not a list of texts.
  std::vector<std::string> reminderIds() const;
  void setReminderIds(const std::vector<std::string>& ids);

  // The stored notice, when it is a valid one.
  std::optional<Notice> notice() const;
  void setNotice(const Notice& notice);

 private:
  LocalState& store_;
};

}  // namespace mb::services
