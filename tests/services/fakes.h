// Test doubles of the user services' platform layers, for failure
// injection and for counting calls, over a real state store.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/app_error.h"
#include "base/state/legacy_importer.h"
#include "base/state/local_state.h"
#include "services/announcements.h"
#include "services/appearance.h"
#include "services/campus_webkit.h"
#include "services/clock.h"
#include "services/forum_webkit.h"
#include "services/login_item.h"
#include "services/notification_center.h"
#include "tests/support/gui_support.h"
#include "tests/support/temp_dir.h"

namespace mb::test {

// Fills the importer argument that LocalState's constructor takes. Both methods throw, so a test
// that unexpectedly reaches the legacy import gets an error instead of made-up data.
class NoImporter final : public LegacyImporter {
 public:
  LegacySnapshot read(const std::filesystem::path&) override { throw AppError("unused"); }
  LegacyImport transform(const std::map<std::string, std::string>&) override { throw AppError("unused"); }
};

// A state store in a temporary directory, with the app's defaults.
inline Json storeDefaults() {
  Json snapshot = Json::object();
  // The lists start as empty arrays, not as missing keys, so code under test can iterate over them
  // at once.
  for (const char* list : {"courses", "schedule", "assignments", "attendance"}) snapshot[list] = Json::array();
  Json defaults = Json::object();
  defaults["appearance"] = "system";
  defaults["accent"] = "default";
  defaults["reminders"] = true;
  defaults["channel"] = "stable";
  defaults["snapshot"] = snapshot;
  return defaults;
}

// Member order matters: the store's initializer uses dir and importer, so both must be declared
// before it. Destruction runs in reverse, so the store goes before the directory that holds its
// files.
struct TempStore {
  TempDir dir;
  NoImporter importer;
  LocalState store{dir.path() / "state", false, importer, storeDefaults()};
};

// Time stands still until a test assigns the public field, so code that reads the clock twice sees
// the same instant.
class FixedClock final : public services::Clock {
 public:
  explicit FixedClock(SystemTime t) : time(t) {}
  SystemTime now() const override { return time; }
  SystemTime time;
};

// A notification center that records every call; adds can be held at a
// gate, and permission and failures are set by the test.
class FakeCenter final : public services::NotificationCenter {
 public:
  services::NotificationPermission permissionValue = services::NotificationPermission::authorized;
  bool grant = true;
  std::optional<std::string> addFailure;
  // Counts down with each add while addFailure is set: with 2, two adds succeed and the third
  // throws. It then stays at 0, so later adds throw too until the test clears addFailure.
  std::size_t addsBeforeFailure = 0;  // adds that succeed before addFailure applies
  // Not owned; the gate must outlive the adds that wait at it. Null lets adds run straight
  // through.
  Gate* holdAdds = nullptr;
  std::vector<services::PendingNotification> pendingList;
  std::vector<std::string> deliveredList;
  std::vector<std::string> log;  // one line per call

  Task<services::NotificationPermission> permission() override {
    log.push_back("permission");
    co_return permissionValue;
  }
  // The answer does not change permissionValue; a test that expects permission() to follow must
  // set both.
  Task<bool> requestPermission() override {
    log.push_back("request");
    co_return grant;
  }
  Task<std::vector<services::PendingNotification>> pending() override {
    log.push_back("pending");
    co_return pendingList;
  }
  Task<std::vector<std::string>> delivered() override {
    log.push_back("delivered");
    co_return deliveredList;
  }
  // The request is taken by value because the coroutine can be suspended at the gate and needs its
  // own copy afterwards.
  Task<void> add(services::NotificationRequest request) override {
    // Logged before the gate and the failure check, so held and failed adds are counted too.
    log.push_back("add " + request.id);
    if (holdAdds != nullptr) co_await holdAdds->wait();
    // Checked after the gate, so a test can still choose the failure while the add is held.
    if (addFailure) {
      if (addsBeforeFailure == 0) throw AppError(*addFailure);
      --addsBeforeFailure;
    }
    // An add with a known id replaces the pending entry and moves it to the end, so ids stay
    // unique. Nothing here moves to deliveredList; tests fill that themselves.
    std::erase_if(pendingList, [&](const auto& p) { return p.id == request.id; });
    pendingList.push_back({request.id, request.title, request.body});
  }
  // The call is logged even when the list is empty, as "removePending []", and unknown ids are
  // ignored.
  void removePending(const std::vector<std::string>& ids) override {
    log.push_back("removePending " + join(ids));
    std::erase_if(pendingList, [&](const auto& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
  }
  void removeDelivered(const std::vector<std::string>& ids) override {
    log.push_back("removeDelivered " + join(ids));
    std::erase_if(deliveredList, [&](const auto& d) { return std::find(ids.begin(), ids.end(), d) != ids.end(); });
  }
  // Matches the start of a line: "add" counts every add whatever its id, and "pending" does not
  // count "removePending".
  std::size_t count(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  static std::string join(const std::vector<std::string>& ids) {
    std::string out = "[";
    // A size above 1 means something follows the bracket, so a comma is due: "a" and "b" give
    // "[a,b]".
    for (const std::string& id : ids) out += (out.size() > 1 ? "," : "") + id;
    return out + "]";
  }
};

// Each call is logged before the failure is thrown, and a failed call leaves registered as it was.
class FakeLoginItem final : public services::LoginItem {
 public:
  bool registered = false;
  bool approvalNeeded = false;  // enable() succeeds but the item stays off
  std::optional<std::string> failure;
  std::vector<std::string> log;
  void enable() override {
    log.push_back("enable");
    if (failure) throw AppError(*failure);
    registered = true;
  }
  void disable() override {
    log.push_back("disable");
    if (failure) throw AppError(*failure);
    registered = false;
  }
  bool enabled() const override { return registered && !approvalNeeded; }
};

// Records the requested appearances in order; apply() never changes dark, which the test sets.
class FakeLook final : public services::WindowLook {
 public:
  bool dark = false;
  std::vector<std::string> applied;
  void apply(const std::string& appearance) override { applied.push_back(appearance); }
  bool systemIsDark() const override { return dark; }
};

// Only theme updates are counted. The window passed to open() is ignored, so a test can pass null.
class FakeForum final : public services::ForumService {
 public:
  int themeUpdates = 0;
  Task<services::ForumOpening> open(GtkWindow*) override { co_return services::ForumOpening{"", true}; }
  Task<void> clear() override { co_return; }
  Task<void> updateTheme() override {
    ++themeUpdates;
    co_return;
  }
};

// Every lookup gives a default-constructed result, whatever text is asked for; only refreshes are
// counted.
class FakeCampus final : public services::CampusDirectory {
 public:
  int refreshes = 0;
  services::CampusLookup open(std::string) override { return {}; }
  void refresh() override { ++refreshes; }
};

// Keeps a copy of each announcement in call order within its own list. The order between different
// kinds is not recorded.
class RecordingAnnouncements final : public services::UserAnnouncements {
 public:
  std::vector<services::Settings> settings;
  std::vector<std::string> forum;
  std::vector<services::Notice> notices;
  void settingsSaved(const services::Settings& s) override { settings.push_back(s); }
  void forumMessage(const std::string& m) override { forum.push_back(m); }
  void noticeChanged(const services::Notice& n) override { notices.push_back(n); }
};

}  // namespace mb::test
