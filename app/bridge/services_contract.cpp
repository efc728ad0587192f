/*
 * Translates between the page's JSON and the user services' typed values, in both directions.
 * Arguments are read key by key, and the first wrong one throws an AppError that carries the
 * sentence for the refusal. Results go out either as objects with a fixed set of keys or through
 * the type's own toJson.
 */
#include "app/bridge/services_contract.h"

#include <optional>

#include "base/core/app_error.h"

namespace mb::bridge {
namespace {

constexpr const char* kInvalidAppearance = "Invalid appearance setting.";
constexpr const char* kInvalidChannel = "Invalid update channel.";

// An absent key gives nullopt, which is not false: {} leaves reminders unset, while {"reminders":
// false} sets it to false.
std::optional<bool> booleanSetting(const Json& args, const char* key) {
  const Json* value = member(args, key);
  if (value == nullptr) return std::nullopt;
  // Strict JSON Booleans: 1 and 0 are not.
  if (!value->is_boolean()) throw AppError(std::string("Invalid ") + key + " setting.");
  return value->get<bool>();
}

// The caller supplies the refusal because the sentence differs by setting. Only the type is tested
// here, so a text with an unknown value passes.
std::optional<std::string> textSetting(const Json& args, const char* key, const char* refusal) {
  const Json* value = member(args, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw AppError(refusal);
  return value->get<std::string>();
}

}  // namespace

services::SettingsPatch settingsPatch(const Json& args) {
  // An accent given as a colour is checked before the Booleans, as the
  // service orders its refusals.
  if (const std::string* accent = stringMember(args, "accent")) {
    // This trial patch holds the accent alone, so no other field can cause the refusal. Its result
    // is dropped; only a throw matters. An accent that is not a text skips this step, so
    // {"accent": 5, "reminders": 1} is refused for reminders first.
    services::SettingsPatch colour;
    colour.accent = *accent;
    services::checkedPatch(std::move(colour));
  }
  services::SettingsPatch patch;
  // The order of these reads decides which sentence is given when several settings are wrong,
  // since the first throw ends the function.
  patch.reminders = booleanSetting(args, "reminders");
  patch.autostart = booleanSetting(args, "autostart");
  patch.tuningEnabled = booleanSetting(args, "tuningEnabled");
  patch.appearance = textSetting(args, "appearance", kInvalidAppearance);
  patch.accent = textSetting(args, "accent", kInvalidAppearance);
  patch.tunedTime = textSetting(args, "tunedTime", services::kInvalidDisplayTime);
  patch.channel = textSetting(args, "channel", kInvalidChannel);
  return patch;
}

Json settingsJson(const services::Settings& settings) { return settings.toJson(); }

services::TranslationRequest translationRequest(const Json& args) {
  const std::string* text = stringMember(args, "text");
  const std::string* from = stringMember(args, "from");
  const std::string* to = stringMember(args, "to");
  if (text == nullptr || from == nullptr || to == nullptr) throw AppError(services::kEnterTextAndLanguage);
  return services::TranslationRequest{*text, *from, *to};
}

Json translationJson(const services::Translation& translation) {
  Json out = Json::object();
  out["text"] = translation.text;
  out["detectedLanguage"] = translation.detectedLanguage;
  out["provider"] = translation.provider;
  return out;
}

Json forumJson(const services::ForumOpening& opening) {
  Json out = Json::object();
  out["message"] = opening.message;
  out["opened"] = opening.opened;
  return out;
}

Json campusJson(const services::CampusLookup& lookup) {
  Json out = Json::object();
  // The key is written even without a building, as JSON null, so the object keeps the same four
  // keys.
  out["building"] = lookup.building ? Json(*lookup.building) : Json();
  out["name"] = lookup.name;
  out["details"] = lookup.details;
  out["message"] = lookup.message;
  return out;
}

Json noticeJson(const services::Notice& notice) { return notice.toJson(); }

}  // namespace mb::bridge
