/*
 * Reads and writes the user services' keys in the state store, with no copy of its own, so each
 * getter looks at the store's current value. Getters treat a missing or wrongly typed key as a
 * default or an empty result instead of failing. Writes go straight through to the store.
 */
#include "services/user_store.h"

#include <glib.h>

#include <string>
#include <vector>

#include "base/state/local_state.h"

namespace mb::services {

std::vector<std::string> desktopLanguages() {
  std::vector<std::string> languages;
  // GLib owns this null-terminated list, so the names are copied.
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) languages.emplace_back(*name);
  return languages;
}

std::string UserStore::appearance() const {
  const std::string* value = stringMember(store_.value(), "appearance");
  return value != nullptr ? *value : "system";
}

std::string UserStore::accentColour() const {
  // The qualifier reaches the free function; unqualified, the name would find this method.
  return std::string(services::accentColour(member(store_.value(), "accent")));
}

bool UserStore::remindersOn() const {
  const Json* value = member(store_.value(), "reminders");
  // Anything but a stored false counts as on, so a missing key leaves reminders enabled;
  // autostart() defaults the other way.
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

bool UserStore::autostart() const {
  const Json* value = member(store_.value(), "autostart");
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Settings UserStore::settings() const { return Settings::from(store_.value()); }

Json UserStore::snapshot() const { return store_.value(); }

void UserStore::saveSettings(const SettingsPatch& patch) { store_.settings(patch.toJson()); }

void UserStore::restore(Json object) { store_.replace(std::move(object)); }

std::vector<Json> UserStore::scheduleItems() const {
  const Json* schedule = member(store_.value(), "snapshot");
  // Guards the second lookup against a missing snapshot.
  schedule = schedule != nullptr ? member(*schedule, "schedule") : nullptr;
  if (schedule == nullptr || !schedule->is_array()) return {};
  for (const Json& item : *schedule) {
    // One malformed item empties the whole result, so callers never see a partial schedule.
    if (!item.is_object()) return {};
  }
  return std::vector<Json>(schedule->begin(), schedule->end());
}

std::vector<std::string> UserStore::reminderIds() const {
  const Json* ids = member(store_.value(), "reminderIDs");
  std::vector<std::string> out;
  if (ids == nullptr || !ids->is_array()) return out;
  for (const Json& id : *ids) {
    // Returns a fresh empty list, dropping identifiers already gathered.
    if (!id.is_string()) return {};
    out.push_back(id.get<std::string>());
  }
  return out;
}

void UserStore::setReminderIds(const std::vector<std::string>& ids) { store_.set("reminderIDs", Json(ids)); }

std::optional<Notice> UserStore::notice() const {
  const Json* stored = member(store_.value(), "notice");
  if (stored == nullptr || !stored->is_object()) return std::nullopt;
  // The object may still be refused here, so a stored notice can also read as absent.
  return Notice::fromStored(*stored);
}

void UserStore::setNotice(const Notice& notice) { store_.set("notice", notice.toJson()); }

}  // namespace mb::services
