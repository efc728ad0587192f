// The user's settings: their keys, the accent colour's name and the checks a save
// makes before it changes anything.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/accents.h"
#include "base/core/json_util.h"

namespace mb::services {

inline constexpr const char* kUnknownAccentColour = "Choose an available accent color.";
inline constexpr const char* kInvalidDisplayTime = "Choose a valid display time.";

// The 7 settings keys, always handled in this order.
inline constexpr std::array<const char*, 7> kSettingsKeys = {
    "appearance", "accent", "reminders", "autostart", "tuningEnabled", "tunedTime", "channel"};

// The colour of an accent name, or the default colour for anything else.
std::string_view accentColour(const Json* storedAccent);

// A settings change; absent members stay as they are.
struct SettingsPatch {
  std::optional<std::string> appearance;  // "system", "light" or "dark" (the store checks)
  std::optional<std::string> accent;      // a name, or a colour "#rrggbb" in any case
  std::optional<bool> reminders;
  std::optional<bool> autostart;
  std::optional<bool> tuningEnabled;
  std::optional<std::string> tunedTime;  // "" or an internet date-time, stored as given
  std::optional<std::string> channel;    // "stable" or "beta" (the store checks)

  bool empty() const;
  // The patch as the store's settings object, members in key order.
  Json toJson() const;
  // Whether the patch holds that settings key.
  bool has(std::string_view key) const;
};

// The stored settings: those of the 7 keys the store holds.
struct Settings {
  std::optional<std::string> appearance;
  std::optional<std::string> accent;
  std::optional<bool> reminders;
  std::optional<bool> autostart;
  std::optional<bool> tuningEnabled;
  std::optional<std::string> tunedTime;
  std::optional<std::string> channel;

  // Reads the settings keys of the store's object; a value of another type
  // than its key takes is left out.
  static Settings from(const Json& stored);
  Json toJson() const;
  bool operator==(const Settings&) const = default;
};

// The checks a save makes before anything changes: an accent given as a
// colour becomes its name ("#00677A" -> "default"), and a non-empty display
// time must be an internet date-time. Throws AppError.
SettingsPatch checkedPatch(SettingsPatch patch);

// The object a failed save writes back: `current` with each settings key of
// the patch put back to its value in `snapshot`, or removed when the
// snapshot lacked it. Other keys keep their current values.
Json rolledBack(const Json& current, const Json& snapshot, const SettingsPatch& patch);

}  // namespace mb::services
