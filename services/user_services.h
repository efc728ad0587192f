// The user services of one run: each feature behind the interface the app
// calls (UserSettings, ClassReminders, TextTranslator, ForumService,
// CampusDirectory, ServiceNotice), with the layers they stand on. The
// composition root builds the members in declaration order; they are
// destroyed in reverse, so every reference a member holds outlives it.
#pragma once

#include <memory>

#include "services/appearance_gtk.h"
#include "services/campus_webkit.h"
#include "services/clock.h"
#include "services/forum_webkit.h"
#include "services/link_opener_gio.h"
#include "services/login_item_xdg.h"
#include "services/notice.h"
#include "services/notification_center.h"
#include "services/reminder.h"
#include "services/settings.h"
#include "services/translation.h"
#include "services/user_http.h"
#include "services/user_store.h"

namespace mb::services {

struct UserServices {
  std::unique_ptr<UserStore> store;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<UserHttp> http;
  std::unique_ptr<GtkWindowLook> look;
  std::unique_ptr<LinkOpener> links;
  std::unique_ptr<LoginItem> loginItem;
  std::unique_ptr<NotificationCenter> notifications;
  std::unique_ptr<ClassReminders> reminders;
  std::unique_ptr<ForumWindow> forum;
  std::unique_ptr<CampusWindow> campus;
  std::unique_ptr<SettingsService> settings;
  std::unique_ptr<PortalLookWatcher> lookWatcher;  // tells `settings` of the system's look
  std::unique_ptr<Translator> translator;
  std::unique_ptr<ServiceNotice> notice;
};

}  // namespace mb::services
