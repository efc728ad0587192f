/*
 * Converts settings between JSON and their structs, checks a change before it is saved and works
 * out what to write back after a failed save. eachMember() pairs the keys with the members of both
 * SettingsPatch and Settings, and the conversions and has() run through it. rolledBack() instead
 * walks kSettingsKeys and asks has() about each key, so the two lists must hold the same keys.
 */
#include "services/settings_rules.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/internet_time.h"

namespace mb::services {
namespace {

// Each settings key with the patch member that carries it.
template <typename Patch, typename Visit>
void eachMember(Patch& patch, Visit visit) {
  // A new setting needs a line here, a member in both structs and an entry in kSettingsKeys;
  // without that entry it would be saved but not put back after a failure.
  visit("appearance", patch.appearance);
  visit("accent", patch.accent);
  visit("reminders", patch.reminders);
  visit("autostart", patch.autostart);
  visit("tuningEnabled", patch.tuningEnabled);
  visit("tunedTime", patch.tunedTime);
  visit("channel", patch.channel);
}

// The member's type picks the JSON type to accept. A stored "reminders" of "yes" is no boolean, so
// the member stays absent.
template <typename T>
void readTyped(const Json& stored, const char* key, std::optional<T>& out) {
  const Json* value = member(stored, key);
  if (value == nullptr) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (value->is_boolean()) out = value->get<bool>();
  } else {
    if (value->is_string()) out = value->get<std::string>();
  }
}

}  // namespace

std::string_view accentColour(const Json* storedAccent) {
  if (storedAccent != nullptr && storedAccent->is_string()) {
    const auto& name = storedAccent->get_ref<const std::string&>();
    for (const auto& [accent, colour] : kAccentColours) {
      if (accent == name) return colour;
    }
  }
  // A null pointer, a non-string and an unknown name all end here, so the table must not be empty
  // and its default must stay first.
  return kAccentColours.front().second;
}

bool SettingsPatch::empty() const { return toJson().empty(); }

Json SettingsPatch::toJson() const {
  Json out = Json::object();
  eachMember(*this, [&](const char* key, const auto& value) {
    // Tests whether a value is present, not whether it is true: reminders switched off is written
    // as false, and such a patch is not empty().
    if (value) out[key] = *value;
  });
  return out;
}

bool SettingsPatch::has(std::string_view key) const {
  bool found = false;
  eachMember(*this, [&](const char* name, const auto& value) {
    if (key == name && value) found = true;
  });
  return found;
}

Settings Settings::from(const Json& stored) {
  Settings s;
  eachMember(s, [&](const char* key, auto& value) { readTyped(stored, key, value); });
  return s;
}

Json Settings::toJson() const {
  Json out = Json::object();
  eachMember(*this, [&](const char* key, const auto& value) {
    if (value) out[key] = *value;
  });
  return out;
}

SettingsPatch checkedPatch(SettingsPatch patch) {
  // Only text starting with "#" is looked up here; any other accent passes through unchanged. The
  // colour is lowered before an exact comparison, so the table's colours must be in lower case.
  if (patch.accent && patch.accent->starts_with('#')) {
    const std::string wanted = asciiLower(*patch.accent);
    const auto found = std::find_if(kAccentColours.begin(), kAccentColours.end(),
                                    [&](const auto& accent) { return accent.second == wanted; });
    if (found == kAccentColours.end()) throw AppError(kUnknownAccentColour);
    patch.accent = std::string(found->first);
  }
  // An empty time skips the parser and is kept as a value of its own, distinct from an absent one.
  if (patch.tunedTime && !patch.tunedTime->empty() && !parseInternetDateTime(*patch.tunedTime)) {
    throw AppError(kInvalidDisplayTime);
  }
  return patch;
}

Json rolledBack(const Json& current, const Json& snapshot, const SettingsPatch& patch) {
  Json out = current.is_object() ? current : Json::object();
  for (const char* key : kSettingsKeys) {
    // If the patch names only the accent and the channel has changed since the snapshot, the
    // accent goes back and the channel keeps its newer value.
    if (!patch.has(key)) continue;
    if (const Json* before = member(snapshot, key)) {
      out[key] = *before;
    } else {
      out.erase(key);
    }
  }
  return out;
}

}  // namespace mb::services
