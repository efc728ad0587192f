// What the user services tell the interface: the page events "settings",
// "forum" and "notice". The app's page events (app/bridge/page_events.h)
// implement it; every call is on the main context.
#pragma once

#include <string>

#include "services/notice.h"
#include "services/settings_rules.h"

namespace mb::services {

class UserAnnouncements {
 public:
  virtual ~UserAnnouncements() = default;
  // After every successful settings save, with the stored settings.
  virtual void settingsSaved(const Settings& settings) = 0;
  // A forum status sentence: how the forum opened, or why a page failed.
  virtual void forumMessage(const std::string& message) = 0;
  // A newly accepted service notice.
  virtual void noticeChanged(const Notice& notice) = 0;
};

}  // namespace mb::services
