// SettingsService: the user's settings, saved all or nothing together with
// the login item, and the window appearance that follows them.
#pragma once

#include "base/async/task.h"
#include "services/appearance.h"
#include "services/settings_rules.h"

namespace mb::services {

class CampusDirectory;
class ForumService;
class LoginItem;
class ClassReminders;
class UserAnnouncements;
class UserStore;

// What the app calls: the look at start, and the page's settings saves.
class UserSettings {
 public:
  virtual ~UserSettings() = default;
  // Applies the stored "appearance" to every window of the app.
  virtual void applyWindowAppearance() = 0;
  // Saves a settings change all or nothing; gives the stored settings.
  virtual Task<Settings> save(SettingsPatch patch) = 0;
};

class SettingsService final : public UserSettings, public SystemLookListener {
 public:
  // Applies the stored appearance at once.
  SettingsService(UserStore& store, LoginItem& loginItem, WindowLook& look, ClassReminders& reminders,
                  ForumService& forum, CampusDirectory& campus, UserAnnouncements& announcements);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  void applyWindowAppearance() override;

  // Checks the patch, switches the login item when its flag changes, stores
  // the settings and rebuilds the reminders when the patch names them; any
  // failure there puts back the patch's keys, the reminders (rebuilt from
  // the restored settings) and the login item and is rethrown. Then
  // re-applies the look, re-themes the forum and the campus page, announces
  // and returns the stored settings.
  Task<Settings> save(SettingsPatch patch) override;

  // With the appearance "system", a new system look re-themes the forum and
  // redraws the campus page.
  void systemLookChanged() override;

 private:
  UserStore& store_;
  LoginItem& loginItem_;
  WindowLook& look_;
  ClassReminders& reminders_;
  ForumService& forum_;
  CampusDirectory& campus_;
  UserAnnouncements& announcements_;
};

}  // namespace mb::services
