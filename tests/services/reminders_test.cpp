// Class reminder rebuilds against a recording notification center and a
// real state store: idempotence, the limits, permission and overlapping
// rebuilds.
#include <gtest/gtest.h>

#include "base/async/executor.h"
#include "services/reminder_rules.h"
#include "services/reminder.h"
#include "services/user_store.h"
#include "tests/services/fakes.h"
#include "tests/support/error_of.h"
#include "tests/support/run_until.h"

namespace mb::services {
namespace {

using test::runUntil;

// The clock stands still at now, so every distance in minutes is exact. Members are built in
// order: the store, the center and the clock have to exist before the service that uses them.
class RemindersTest : public ::testing::Test {
 protected:
  SystemTime now = *parseInternetDateTime("2025-09-08T06:00:00Z");
  test::TempStore temp;
  UserStore store{temp.store};
  test::FakeCenter center;
  test::FixedClock clock{now};
  ReminderService reminders{store, center, clock};

  // Gives a start time counted from the fixed now. A reminder fires five minutes earlier, so
  // in(30) means one due after 25 minutes.
  std::string in(int minutes) { return formatInternetDateTime(now + std::chrono::minutes(minutes)); }
  void setSchedule(const Json& schedule) {
    Json snapshot = temp.store.value()["snapshot"];
    snapshot["schedule"] = schedule;
    temp.store.set("snapshot", snapshot);
  }
  std::string rebuild() {
    try {
      runUntil(reminders.schedule());
    } catch (...) {
      return describe(std::current_exception());
    }
    return "";
  }
  // Gives null when the key is missing, which differs from the empty array that clearing leaves
  // behind.
  Json stored() const { return temp.store.value().value("reminderIDs", Json()); }
};

TEST_F(RemindersTest, UnchangedTimetableAddsNothingAndARoomChangeReplaces) {
  setSchedule({{{"id", "m"}, {"title", "Maths"}, {"start", in(30)}, {"room", "B201"}},
               {{"id", "a"}, {"title", "Art"}, {"start", in(20)}, {"teacher", "T"}}});
  // A request of another kind sits at index 0, so the class reminders begin at index 1.
  center.pendingList.push_back({"other.kind", "x", "y"});
  ASSERT_EQ(rebuild(), "");
  ASSERT_EQ(center.pendingList.size(), 3u);
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(center.pendingList[1].title, "Art starts in 5 minutes");  // firing order
  // The stored identifiers follow the firing order too: Art at 0, Maths at 1. The steps below rely
  // on this.
  EXPECT_EQ(stored()[0], center.pendingList[1].id);

  center.log.clear();
  ASSERT_EQ(rebuild(), "");
  // The whole exchange for an unchanged timetable: there is no add, and the removal has an empty
  // list.
  EXPECT_EQ(center.log, (std::vector<std::string>{"permission", "pending", "pending", "removePending []"}));

  // A new room keeps the identifier and replaces the request; a new start
  // gives a new identifier and the old one goes.
  setSchedule({{{"id", "m"}, {"title", "Maths"}, {"start", in(30)}, {"room", "C3"}},
               {{"id", "a"}, {"title", "Art"}, {"start", in(25)}, {"teacher", "T"}}});
  // Both are read before the rebuild, which overwrites the stored list. Art moves to minute 25,
  // still ahead of Maths at 30, so the indexes keep their meaning.
  const std::string oldArt = stored()[0];
  const std::string maths = stored()[1];
  center.log.clear();
  ASSERT_EQ(rebuild(), "");
  // One add replaces Maths under its old identifier, the other brings Art under a new one.
  EXPECT_EQ(center.count("add "), 2u);
  EXPECT_EQ(stored()[1], maths);
  EXPECT_NE(stored()[0], oldArt);
  // The removal comes last, after the new requests have been added.
  EXPECT_EQ(center.log.back(), "removePending [" + oldArt + "]");
  EXPECT_EQ(center.pendingList.front().id, "other.kind");  // other kinds stay
}

TEST_F(RemindersTest, OffOrEmptyClearsEveryClassReminder) {
  struct Case {
    const char* name;
    Json reminders;  // null: the key is removed
    Json schedule;
  };
  // In the second case the class starts 301 seconds from now, so its reminder would be due in one
  // second, which is too late to plan. In the third a valid class stands beside the number 5, and
  // the whole schedule still counts as empty.
  const Case cases[] = {
      {"off", false, Json::array({{{"title", "X"}, {"start", "2025-09-08T08:00:00Z"}}})},
      {"no upcoming class", Json(), Json::array({{{"title", "X"}, {"start", "2025-09-08T06:05:01Z"}}})},
      {"a schedule with a non-object", "false", Json::array({5, {{"title", "X"}, {"start", "2025-09-08T08:00:00Z"}}})},
  };
  for (const Case& c : cases) {
    temp.store.set("reminders", c.reminders.is_null() ? std::nullopt : std::optional<Json>(c.reminders));
    setSchedule(c.schedule);
    // Stored identifiers are removed whatever they look like, even "kept.as.stored". Those found
    // in the center are taken only with the "marrowby.class." prefix, so "other" and
    // "other.delivered" stay out of the lists below.
    temp.store.set("reminderIDs", Json::array({"marrowby.class.old", "kept.as.stored"}));
    center.pendingList = {{"marrowby.class.p", "", ""}, {"other", "", ""}};
    center.deliveredList = {"marrowby.class.d", "other.delivered"};
    center.permissionValue = NotificationPermission::denied;  // not asked when clearing
    center.log.clear();
    ASSERT_EQ(rebuild(), "") << c.name;
    EXPECT_EQ(center.log,
              (std::vector<std::string>{
                  "pending", "delivered",
                  "removePending [marrowby.class.old,kept.as.stored,marrowby.class.p,marrowby.class.d]",
                  "removeDelivered [marrowby.class.old,kept.as.stored,marrowby.class.p,marrowby.class.d]"}))
        << c.name;
    EXPECT_EQ(stored(), Json::array()) << c.name;
  }
}

TEST_F(RemindersTest, PermissionDecidesBeforeAnythingChanges) {
  setSchedule({{{"title", "X"}, {"start", in(30)}}});
  center.pendingList = {{"marrowby.class.keep", "t", "b"}};
  struct Case {
    NotificationPermission permission;
    bool grant;
    std::string error;
  };
  // The first case would grant a request, but a denied permission ends the rebuild regardless;
  // grant matters only while the permission is not determined.
  const Case cases[] = {
      {NotificationPermission::denied, true,
       "Allow Marrowby in the desktop's notification settings to receive class reminders."},
      {NotificationPermission::notDetermined, false,
       "Class reminders are disabled in the desktop's notification settings."},
      {NotificationPermission::notDetermined, true, ""}};
  for (const Case& c : cases) {
    center.permissionValue = c.permission;
    center.grant = c.grant;
    EXPECT_EQ(rebuild(), c.error);
    // After an error the seeded request must still be there. The last case succeeds and may change
    // the list, so it is not checked.
    if (!c.error.empty()) {
      EXPECT_EQ(center.pendingList.size(), 1u);
    }
  }
  // The last case left grant on, so this rebuild gets past the permission and fails at the add.
  center.addFailure = "The center refused it.";
  center.pendingList.clear();
  temp.store.set("reminderIDs", Json::array({"before"}));
  EXPECT_EQ(rebuild(), "The center refused it.");
  // The identifiers are written only after the adds have succeeded, so a failed rebuild leaves the
  // earlier list.
  EXPECT_EQ(stored(), Json::array({"before"}));
}

TEST_F(RemindersTest, SupersededRebuildStopsAndTakesBackWhatItAddedLate) {
  test::Gate gate;
  // The first rebuild stops inside its add until the gate opens.
  center.holdAdds = &gate;
  setSchedule({{{"title", "Old"}, {"start", in(30)}}});
  bool firstDone = false;
  std::string firstError = "unset";
  // The coroutine reaches the locals through this closure, so the closure must stay alive until
  // firstDone is set; calling a temporary lambda would leave it dangling.
  auto first = [&]() -> Task<void> {
    try {
      co_await reminders.schedule();
      firstError = "";
    } catch (...) {
      firstError = describe(std::current_exception());
    }
    firstDone = true;
  };
  spawn(first());
  ASSERT_TRUE(test::loopUntil([&] { return gate.waiting() == 1; }));
  // The last log entry is "add " and the identifier; dropping four characters leaves the
  // identifier.
  const std::string oldId = center.log.back().substr(4);

  // A second rebuild with another timetable runs to its end meanwhile.
  setSchedule({{{"title", "New"}, {"start", in(40)}}});
  // Lets the second rebuild add at once, while the first stays parked at the gate.
  center.holdAdds = nullptr;
  ASSERT_EQ(rebuild(), "");
  const Json newIds = stored();
  ASSERT_EQ(newIds.size(), 1u);

  gate.openAll();
  ASSERT_TRUE(test::loopUntil([&] { return firstDone; }));
  // Being superseded is not an error for the caller.
  EXPECT_EQ(firstError, "");
  EXPECT_EQ(center.log.back(), "removePending [" + oldId + "]");  // the late add is taken back
  EXPECT_EQ(stored(), newIds);                                    // the older rebuild wrote nothing
  ASSERT_EQ(center.pendingList.size(), 1u);
  EXPECT_EQ(center.pendingList[0].title, "New starts in 5 minutes");
}

}  // namespace
}  // namespace mb::services
