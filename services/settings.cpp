/*
 * Carries a settings save through the login item, the store and the reminders, then brings the
 * visible parts in line. save() takes a snapshot, makes the changes in one try block and, on
 * failure, tries to undo them before it rethrows. The window look, forum and campus page follow
 * only after that block has succeeded, so a failed save does not repaint them. A change of the
 * system look takes a shorter path that leaves the store as it is.
 */
#include "services/settings.h"

#include <exception>

#include "base/async/executor.h"
#include "base/core/app_error.h"
#include "base/core/texts.h"
#include "services/announcements.h"
#include "services/campus_webkit.h"
#include "services/forum_webkit.h"
#include "services/login_item.h"
#include "services/reminder.h"
#include "services/user_store.h"

namespace mb::services {
namespace {

// systemLookChanged() does not wait for this, so the three objects must live until it has
// finished.
Task<void> followSystemLook(UserStore* store, ForumService* forum, CampusDirectory* campus) {
  if (store->appearance() != "system") co_return;
  co_await forum->updateTheme();
  campus->refresh();
}

}  // namespace

SettingsService::SettingsService(UserStore& store, LoginItem& loginItem, WindowLook& look,
                                 ClassReminders& reminders, ForumService& forum, CampusDirectory& campus,
                                 UserAnnouncements& announcements)
    : store_(store),
      loginItem_(loginItem),
      look_(look),
      reminders_(reminders),
      forum_(forum),
      campus_(campus),
      announcements_(announcements) {
  applyWindowAppearance();
}

void SettingsService::applyWindowAppearance() { look_.apply(store_.appearance()); }

void SettingsService::systemLookChanged() { spawn(followSystemLook(&store_, &forum_, &campus_)); }

Task<Settings> SettingsService::save(SettingsPatch requested) {
  // Checks that fail before anything changes.
  const SettingsPatch patch = checkedPatch(std::move(requested));

  const Json snapshot = store_.snapshot();
  const bool previous = store_.autostart();
  // Without an autostart value in the patch, wanted equals previous and the login item is not
  // touched.
  const bool wanted = patch.autostart.value_or(previous);
  const bool switchLoginItem = wanted != previous;
  // A catch block cannot contain co_await, so the exception is kept here and the undo runs after
  // the block.
  std::exception_ptr failure;
  bool rebuilding = false;  // the reminders may have changed
  try {
    if (switchLoginItem && wanted) {
      loginItem_.enable();
      // The state is read back: a normal return from enable() alone does not count as success.
      if (!loginItem_.enabled()) throw AppError(texts::kEnableLoginItem);
    } else if (switchLoginItem) {
      loginItem_.disable();
    }
    store_.saveSettings(patch);
    if (patch.reminders) {
      // Set before the wait, so a rebuild that throws halfway is also rebuilt during the undo.
      rebuilding = true;
      co_await reminders_.schedule();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Put back the patch's keys, the reminders a partial rebuild left (a
    // rebuild from the restored settings) and the login item; a failure
    // here never hides the one that started it.
    bool restored = false;
    try {
      store_.restore(rolledBack(store_.snapshot(), snapshot, patch));
      restored = true;
    } catch (...) {
    }
    // schedule() reads the store, so after a failed restore it would plan from the very settings
    // being undone.
    if (rebuilding && restored) {
      try {
        co_await reminders_.schedule();
      } catch (...) {
      }
    }
    if (switchLoginItem) {
      try {
        previous ? loginItem_.enable() : loginItem_.disable();
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }

  applyWindowAppearance();
  co_await forum_.updateTheme();
  campus_.refresh();
  const Settings saved = store_.settings();
  announcements_.settingsSaved(saved);
  co_return saved;
}

}  // namespace mb::services
