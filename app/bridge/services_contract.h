// The user services' operations as the page sends and receives them.
#pragma once

#include "base/core/json_util.h"
#include "services/campus_rules.h"
#include "services/forum_webkit.h"
#include "services/notice.h"
#include "services/settings_rules.h"
#include "services/translation_rules.h"

namespace mb::bridge {

// The page's settings dictionary. Keys outside the 7 settings are ignored.
// "reminders", "autostart" and "tuningEnabled" must be JSON Booleans
// ("Invalid <key> setting."); the texts must be texts (the store's own
// sentence for "appearance", "accent" and "channel", "Choose a valid
// display time." for "tunedTime").
services::SettingsPatch settingsPatch(const Json& args);
Json settingsJson(const services::Settings& settings);

// {"text", "from", "to"}, each a text, else "Enter text and choose a target
// language.".
services::TranslationRequest translationRequest(const Json& args);
Json translationJson(const services::Translation& translation);

Json forumJson(const services::ForumOpening& opening);
// {"building": number or null, "name", "details", "message"}.
Json campusJson(const services::CampusLookup& lookup);
Json noticeJson(const services::Notice& notice);

}  // namespace mb::bridge
