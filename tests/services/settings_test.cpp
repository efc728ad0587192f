// Settings saves, all or nothing, against a real state store with the
// login item, the notification center and the re-themed windows faked.
#include <gtest/gtest.h>

#include "services/reminder.h"
#include "services/settings.h"
#include "services/user_store.h"
#include "tests/services/fakes.h"
#include "tests/support/run_until.h"

namespace mb::services {
namespace {

// Members are built in declaration order, so temp precedes the store wrapped around it and
// settings comes last, after everything passed to it. The tests act through settings and then read
// the fakes and temp.store to see what a save touched.
class SettingsTest : public ::testing::Test {
 protected:
  test::TempStore temp;
  UserStore store{temp.store};
  test::FakeCenter center;
  // Six in the morning UTC lies before the 08:00 and 09:00 classes used below, so both are still
  // to come.
  test::FixedClock clock{*parseInternetDateTime("2025-09-08T06:00:00Z")};
  ReminderService reminders{store, center, clock};
  test::FakeLoginItem loginItem;
  test::FakeLook look;
  test::FakeForum forum;
  test::FakeCampus campus;
  test::RecordingAnnouncements announcements;
  SettingsService settings{store, loginItem, look, reminders, forum, campus, announcements};

  // Runs the event loop until the asynchronous save ends and turns a thrown error into its
  // sentence. An empty string means success, and *result is written only then.
  std::string save(SettingsPatch patch, Settings* result = nullptr) {
    try {
      Settings saved = test::runUntil(settings.save(std::move(patch)));
      if (result != nullptr) *result = saved;
    } catch (...) {
      return describe(std::current_exception());
    }
    return "";
  }
};

TEST_F(SettingsTest, ChecksRefuseBeforeAnythingChanges) {
  const Json before = temp.store.value();
  struct Case {
    SettingsPatch patch;
    std::string error;
  };
  // Both patches also ask for autostart, so an early switch of the login item would show in its
  // log. The second time fails because "07:55" has no date.
  const Case cases[] = {{{.accent = "#123456", .autostart = true}, kUnknownAccentColour},
                        {{.autostart = true, .tunedTime = "07:55"}, kInvalidDisplayTime}};
  for (const Case& c : cases) EXPECT_EQ(save(c.patch), c.error);
  EXPECT_EQ(temp.store.value(), before);
  EXPECT_TRUE(loginItem.log.empty());
  EXPECT_TRUE(announcements.settings.empty());
}

TEST_F(SettingsTest, SavesAppliesAndAnnounces) {
  Settings saved;
  // The accent goes in as a hex colour and comes back as the name "red", while the time keeps its
  // milliseconds and its +08:00 offset unchanged.
  ASSERT_EQ(save({.appearance = "dark", .accent = "#B9363E", .tunedTime = "2025-09-08T07:55:00.250+08:00"}, &saved),
            "");
  EXPECT_EQ(saved.appearance, "dark");
  EXPECT_EQ(saved.accent, "red");
  EXPECT_EQ(saved.tunedTime, "2025-09-08T07:55:00.250+08:00");
  // The patch leaves reminders out, so this is the value a fresh store already had.
  EXPECT_EQ(saved.reminders, true);
  ASSERT_EQ(announcements.settings.size(), 1u);
  EXPECT_EQ(announcements.settings[0], saved);
  EXPECT_EQ(look.applied.back(), "dark");
  EXPECT_EQ(forum.themeUpdates, 1);
  EXPECT_EQ(campus.refreshes, 1);
  EXPECT_TRUE(center.log.empty());  // the patch did not name the reminders

  // An empty patch changes nothing but still re-applies and announces.
  const Json before = temp.store.value();
  ASSERT_EQ(save({}, &saved), "");
  EXPECT_EQ(temp.store.value(), before);
  // The counters run on from the first save: one update then, one now.
  EXPECT_EQ(forum.themeUpdates, 2);
  EXPECT_EQ(announcements.settings.size(), 2u);
  EXPECT_TRUE(loginItem.log.empty());
}

TEST_F(SettingsTest, LoginItemSwitchesOnlyWithTheStoredFlag) {
  ASSERT_EQ(save({.autostart = true}), "");
  EXPECT_EQ(loginItem.log, (std::vector<std::string>{"enable"}));
  loginItem.registered = false;  // removed outside the app
  // The switch is decided by comparing the patch with the stored flag, not with the real
  // registration, so this save leaves the item unregistered.
  ASSERT_EQ(save({.autostart = true}), "");
  EXPECT_EQ(loginItem.log.size(), 1u);  // the stored flag already said on
  ASSERT_EQ(save({.autostart = false}), "");
  EXPECT_EQ(loginItem.log.back(), "disable");
}

TEST_F(SettingsTest, FailuresRollBackThePatchKeysAndTheLoginItem) {
  ASSERT_EQ(save({.accent = "green"}), "");
  const Json before = temp.store.value();
  struct Case {
    const char* name;
    SettingsPatch patch;
    // Runs after the fakes are reset and before the expected store is captured, so what it writes
    // counts as the starting state.
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> loginCalls;
  };
  // Where a case expects "enable" and then "disable", the item was switched on before the failure
  // and the rollback switched it off, even when enabling itself failed. The refused accent shows
  // that the login item is switched before the store accepts the values.
  const Case cases[] = {
      {"approval still needed", {.appearance = "dark", .autostart = true},
       [&] { loginItem.approvalNeeded = true; },
       "Enable Marrowby in the desktop's startup applications settings, then try again.", {"enable", "disable"}},
      {"the login item cannot be written", {.autostart = true},
       [&] { loginItem.failure = "Permission denied."; }, "Permission denied.", {"enable", "disable"}},
      {"the store refuses the accent", {.accent = "Red", .autostart = true}, [] {},
       "Invalid appearance setting.", {"enable", "disable"}},
      {"the store refuses the channel", {.channel = "nightly"}, [] {}, "Invalid update channel.", {}},
      {"notifications are denied",
       {.appearance = "dark", .reminders = true},
       [&] {
         center.permissionValue = NotificationPermission::denied;
         Json snapshot = temp.store.value()["snapshot"];
         // The class starts two hours after the fixed clock, which leaves an upcoming class to
         // remind of while permission is denied.
         snapshot["schedule"] = Json::array({{{"title", "X"}, {"start", "2025-09-08T08:00:00Z"}}});
         temp.store.set("snapshot", snapshot);
       },
       "Allow Marrowby in the desktop's notification settings to receive class reminders.", {}},
  };
  for (const Case& c : cases) {
    // A new fake drops the calls and failure flags of the previous case. The store is not reset,
    // so each case starts from what the one before left.
    loginItem = test::FakeLoginItem();
    center.permissionValue = NotificationPermission::authorized;
    c.arrange();
    const Json expected = temp.store.value();
    // Announcements pile up across cases, so a failed save is checked by the count staying the
    // same.
    const std::size_t announced = announcements.settings.size();
    EXPECT_EQ(save(c.patch), c.error) << c.name;
    EXPECT_EQ(temp.store.value(), expected) << c.name;
    EXPECT_EQ(loginItem.log, c.loginCalls) << c.name;
    EXPECT_FALSE(loginItem.registered) << c.name;
    EXPECT_EQ(announcements.settings.size(), announced) << c.name;
  }
  // The green saved at the start must outlast every rollback, including that of the refused "Red".
  EXPECT_EQ(temp.store.value()["accent"], before["accent"]);
}

TEST_F(SettingsTest, AFailedSaveTakesBackTheRemindersItsRebuildAdded) {
  Json snapshot = temp.store.value()["snapshot"];
  snapshot["schedule"] = Json::array({{{"title", "X"}, {"start", "2025-09-08T08:00:00Z"}},
                                      {{"title", "Y"}, {"start", "2025-09-08T09:00:00Z"}}});
  temp.store.set("snapshot", snapshot);
  // Switching reminders off first empties the pending list and stores false, so the next save has
  // both a flag and reminders to roll back.
  ASSERT_EQ(save({.reminders = false}), "");
  ASSERT_TRUE(center.pendingList.empty());
  const Json before = temp.store.value();

  // Turning them on adds the first class's reminder, then the second fails.
  center.addFailure = "The notification server went away.";
  center.addsBeforeFailure = 1;
  EXPECT_EQ(save({.appearance = "dark", .reminders = true}), "The notification server went away.");
  // The count includes the failed attempt: X was added, then Y was refused.
  ASSERT_EQ(center.count("add "), 2u);
  EXPECT_EQ(temp.store.value(), before);
  EXPECT_TRUE(center.pendingList.empty()) << "the reminder of the failed save is still pending";
}

TEST_F(SettingsTest, SystemLookChangesReachOpenWindowsOnlyWhenFollowingTheSystem) {
  // A fresh store follows the system look. The call hands back no result to wait for, so the loop
  // runs until both windows have been told.
  settings.systemLookChanged();
  ASSERT_TRUE(test::loopUntil([&] { return forum.themeUpdates == 1 && campus.refreshes == 1; }));
  ASSERT_EQ(save({.appearance = "light"}), "");
  // Read after the save, because saving "light" updates the forum theme too.
  const int updates = forum.themeUpdates;
  settings.systemLookChanged();
  // Nothing signals that an update did not happen, so the loop gets 100 ms in which a wrong one
  // could arrive.
  test::loopFor(std::chrono::milliseconds(100));
  EXPECT_EQ(forum.themeUpdates, updates);
}

}  // namespace
}  // namespace mb::services
