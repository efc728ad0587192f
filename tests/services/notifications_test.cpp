// Class reminders through the in-app scheduler and a real notification
// server on a private session bus: python3-dbusmock's notification daemon,
// which logs every call it gets.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "services/appearance_gtk.h"
#include "services/clock.h"
#include "services/notification_center_fdo.h"
#include "services/reminder_rules.h"
#include "services/reminder.h"
#include "services/user_store.h"
#include "tests/services/fakes.h"
#include "tests/support/files.h"
#include "tests/support/gui_support.h"
#include "tests/support/run_until.h"
#include "tests/support/time_scale.h"

namespace mb::services {
namespace {

using namespace std::chrono_literals;

// A python3-dbusmock template on this process's session bus, ended by pid.
class MockService {
 public:
  // Starts the template in a child process and returns once the bus shows an owner for the name,
  // so a test can build its client straight afterwards. After ten seconds without an owner the
  // expectation fails, but the constructor still returns and the test goes on.
  MockService(const std::string& name, const std::string& tmpl, const std::filesystem::path& log) : name_(name) {
    const std::string logPath = log.string();
    // The array holds bare pointers, so logPath is a named local: it has to live until the spawn
    // call has used its characters. The null at the end marks the end of the arguments.
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", tmpl.c_str(), "-l",
                          logPath.c_str(), nullptr};
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for stop() to wait for by pid.
    EXPECT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                              &pid_, nullptr));
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    EXPECT_TRUE(test::pollUntil([&] { return owned(); }, std::chrono::seconds(10)));
  }
  ~MockService() { stop(); }
  // Ends the child first, then waits for the bus to drop the name. The connection is released last
  // because owned() asks through it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
      pid_ = 0;
    }
    // The process ending and the bus noticing it are separate events. A later mock of the same
    // name could otherwise find the old owner and return before its own process is ready.
    test::pollUntil([&] { return !owned(); }, std::chrono::seconds(5));
    if (bus_ != nullptr) g_object_unref(std::exchange(bus_, nullptr));
  }

 private:
  // Asks the bus daemon itself, so the answer does not depend on the mocked service replying. A
  // failed call counts as not owned.
  bool owned() const {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name_.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The "(b)" format writes a gboolean, which is an int, so a C++ bool would be too small to
    // receive it.
    gboolean has = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has;
  }
  std::string name_;
  GPid pid_ = 0;
  GDBusConnection* bus_ = nullptr;
};

// The notification daemon, logging every call.
class NotificationDaemon : public MockService {
 public:
  explicit NotificationDaemon(const std::filesystem::path& log)
      : MockService("org.freedesktop.Notifications", "notification_daemon", log) {}
};

class NotificationsTest : public ::testing::Test {
 protected:
  // The test's thread owns the default main context until TearDown, so no other thread can run its
  // sources meanwhile. If it cannot be acquired, the test body is skipped.
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(nullptr)); }
  void TearDown() override { g_main_context_release(nullptr); }

  std::string log() const { return test::readFile(logFile); }
  // Reads the log afresh and counts occurrences, so it can be polled. Callers put blanks around
  // "Notify" so that the word inside "Notifications" is not counted.
  std::size_t count(const std::string& what) const {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Replaces one key of the stored snapshot and writes the whole snapshot back, which keeps its
  // other keys.
  void setSchedule(const Json& schedule) {
    Json snapshot = temp.store.value()["snapshot"];
    snapshot["schedule"] = schedule;
    temp.store.set("snapshot", snapshot);
  }
  // Runs a rebuild to its end and turns an exception into its text; an empty string means success.
  std::string rebuild(ReminderService& reminders) {
    try {
      test::runUntil(reminders.schedule());
    } catch (...) {
      return describe(std::current_exception());
    }
    return "";
  }
  std::filesystem::path pendingFile() const { return temp.store.directory() / "reminders" / "pending.json"; }

  // Declared first because the log path and the user store are built from it, and destroyed last
  // for the same reason.
  test::TempStore temp;
  std::filesystem::path logFile = temp.dir.path() / "daemon.log";
  UserStore users{temp.store};
  SystemClock clock;
};

TEST_F(NotificationsTest, RebuildsScheduleOnceAndTheTimerShowsEscapedText) {
  // Declared before the center and the service, so it outlives both and still answers while they
  // are torn down.
  NotificationDaemon daemon(logFile);
  auto center = std::make_unique<FdoNotificationCenter>(temp.store.directory(), clock);
  ReminderService reminders(users, *center, clock);
  const auto now = std::chrono::system_clock::now();
  setSchedule({{{"id", "m"}, {"title", "Maths"}, {"start", formatInternetDateTime(now + 2h)}, {"room", "B201"}},
               {{"id", "a"}, {"title", "Art"}, {"start", formatInternetDateTime(now + 3h)}, {"teacher", "T"}}});
  ASSERT_EQ(rebuild(reminders), "");
  const std::string pending = test::readFile(pendingFile());
  EXPECT_NE(pending.find("Maths starts in 5 minutes"), std::string::npos);
  EXPECT_EQ(test::mode(pendingFile()), 0600u);
  // The earlier class starts in two hours and its reminder is due five minutes before that, so
  // nothing may be shown for another 1 h 55 min.
  EXPECT_EQ(count(" Notify "), 0u);

  // An unchanged timetable asks the server nothing but whether it is there.
  const std::string before = log();
  ASSERT_EQ(rebuild(reminders), "");
  EXPECT_EQ(test::readFile(pendingFile()), pending);
  // Cutting off the length read before the second rebuild leaves just the calls that rebuild
  // caused.
  const std::string calls = log().substr(before.size());
  EXPECT_EQ(calls.find(" Notify "), std::string::npos) << calls;
  EXPECT_NE(calls.find("GetServerInformation"), std::string::npos) << calls;

  // A request that comes due is shown, its body escaped for a server that
  // reads markup, and kept as delivered.
  NotificationRequest soon{"marrowby.class.soon", "Chemistry starts in 5 minutes",
                           "Room: <b>Lab</b> & more \u00b7 Teacher 1", now + 1500ms, "schedule"};
  // Goes to the center directly, since a planned reminder fires five minutes before a class and
  // the test needs one due in 1.5 seconds.
  test::runUntil(center->add(soon));
  ASSERT_TRUE(test::loopUntil([&] { return count(" Notify ") == 1; }, 10s)) << log();
  // These are the leading Notify arguments in order: application name, 0 for a new notification,
  // an empty icon, the title and the escaped body.
  EXPECT_NE(log().find("\"Marrowby\" 0 \"\" \"Chemistry starts in 5 minutes\" "
                       "\"Room: &lt;b&gt;Lab&lt;/b&gt; &amp; more \u00b7 Teacher 1\""),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("message-new-instant"), std::string::npos);
  EXPECT_NE(log().find("cn.org.fenmoor.marrowby"), std::string::npos);
  // The daemon can log the call before the center has handled its reply, so the delivered list is
  // polled.
  ASSERT_TRUE(test::loopUntil([&] { return test::runUntil(center->delivered()).size() == 1; }, 5s));
  EXPECT_EQ(test::runUntil(center->delivered()), std::vector<std::string>{"marrowby.class.soon"});

  // Reminders off: every class reminder goes, the shown one is closed.
  temp.store.set("reminders", false);
  // The request added by hand was not part of a rebuild, yet it goes too, because its identifier
  // starts with "marrowby.class.".
  ASSERT_EQ(rebuild(reminders), "");
  // Three reminders are removed but one close is expected: the two classes were still pending and
  // had nothing on screen.
  ASSERT_TRUE(test::loopUntil([&] { return count("CloseNotification") == 1; }, 5s)) << log();
  EXPECT_TRUE(test::runUntil(center->pending()).empty());
  EXPECT_EQ(temp.store.value()["reminderIDs"], Json::array());
  EXPECT_EQ(test::readFile(pendingFile()), "[]");
}

// Writes the pending file before a center exists, as an earlier run would have left it. Late
// requests are judged by their age: the class begins 300 seconds after fireAt.
TEST_F(NotificationsTest, RequestsSurviveARestartAndLateOnesShowWhileTheClassHasNotBegun) {
  NotificationDaemon daemon(logFile);
  const auto now = std::chrono::system_clock::now();
  Json list = Json::array();
  // Due 60 seconds ago, so the class is still 240 seconds away and the reminder is shown.
  list.push_back({{"id", "marrowby.class.late"}, {"title", "Late"}, {"body", ""}, {"page", "schedule"},
                  {"fireAt", std::chrono::duration_cast<std::chrono::milliseconds>((now - 60s).time_since_epoch()).count()}});
  // Due 301 seconds ago, so the class began a second ago; the request is neither shown nor kept.
  list.push_back({{"id", "marrowby.class.gone"}, {"title", "Gone"}, {"body", ""}, {"page", "schedule"},
                  {"fireAt", std::chrono::duration_cast<std::chrono::milliseconds>((now - 301s).time_since_epoch()).count()}});
  list.push_back({{"id", "marrowby.class.later"}, {"title", "Later"}, {"body", ""}, {"page", "schedule"},
                  {"fireAt", std::chrono::duration_cast<std::chrono::milliseconds>((now + 1h).time_since_epoch()).count()}});
  std::filesystem::create_directories(pendingFile().parent_path());
  test::writeFile(pendingFile(), list.dump());

  // Nothing is added or scheduled here: building the center and running the loop must be enough to
  // bring the saved requests back.
  FdoNotificationCenter center(temp.store.directory(), clock);
  ASSERT_TRUE(test::loopUntil([&] { return count(" Notify ") == 1; }, 5s)) << log();
  EXPECT_NE(log().find("\"Late\""), std::string::npos);
  EXPECT_EQ(log().find("\"Gone\""), std::string::npos);
  std::vector<PendingNotification> pending = test::runUntil(center.pending());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "marrowby.class.later");
}

// No daemon is started in this test, so nothing owns the notification name, and the rebuild
// reports the same text as for a denied permission.
TEST_F(NotificationsTest, NoNotificationServerMeansDenied) {
  FdoNotificationCenter center(temp.store.directory(), clock);
  ReminderService reminders(users, center, clock);
  setSchedule({{{"title", "Maths"}, {"start", formatInternetDateTime(std::chrono::system_clock::now() + 2h)}}});
  EXPECT_EQ(rebuild(reminders), "Allow Marrowby in the desktop's notification settings to receive class reminders.");
  // With reminders off the clearing still runs.
  temp.store.set("reminders", false);
  // Clearing does not need permission, so the absent server causes no error and the stored
  // identifiers still become an empty array.
  EXPECT_EQ(rebuild(reminders), "");
  EXPECT_EQ(temp.store.value()["reminderIDs"], Json::array());
}

// Counts the calls, so the test can tell one report at the start from a repeated one.
class CountingListener final : public SystemLookListener {
 public:
  int changes = 0;
  void systemLookChanged() override { ++changes; }
};

// The system's look comes from the desktop portal, at start and on every
// SettingChanged signal.
TEST_F(NotificationsTest, SystemLookFollowsTheDesktopPortal) {
  MockService portal("org.freedesktop.portal.Desktop", std::string(MB_SOURCE_DIR) + "/tests/services/desktop_portal.py",
                     temp.dir.path() / "portal.log");
  // The look and the listener are declared before the watcher that is given both, so they outlive
  // it.
  GtkWindowLook look;
  CountingListener listener;
  PortalLookWatcher watcher(look, listener);
  ASSERT_TRUE(test::loopUntil([&] { return look.systemIsDark(); }, 5s));
  // Only the "system" choice follows the desktop; an explicit "light" stays light on a dark
  // desktop.
  EXPECT_EQ(themeFor("system", look), "dark");
  EXPECT_EQ(themeFor("light", look), "light");
  EXPECT_EQ(listener.changes, 1);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_string("org.freedesktop.appearance"));
  g_variant_builder_add(&args, "v", g_variant_new_string("color-scheme"));
  // The signal's signature is "ssv", so its third value is itself a variant. It is wrapped here
  // once for the signal and once more by the "v" of the array.
  g_variant_builder_add(&args, "v", g_variant_new_variant(g_variant_new_uint32(2)));
  GError* error = nullptr;
  // Building the arguments from &args also ends the builder, so it needs no clearing afterwards.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
      "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.portal.Settings", "SettingChanged", "ssv", &args),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  g_object_unref(bus);
  ASSERT_TRUE(test::loopUntil([&] { return listener.changes == 2; }, 5s));
  EXPECT_FALSE(look.systemIsDark());  // 2 is "prefer light"
}

}  // namespace
}  // namespace mb::services
