/*
 * Keeps reminders in its own list until they are due and only then hands them to the desktop's
 * notification server over D-Bus. Adding or removing a request rewrites the pending file and sets
 * one timer for the earliest instant; when the timer fires, deliverDue() splits the list and
 * starts a notify() task for each due request. The server's ids land in Shared, where the close
 * signal and removeDelivered() take them out again. The tasks hold Shared rather than the center,
 * so they can finish after the center is gone.
 */
#include "services/notification_center_fdo.h"

#include <glib-unix.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/async/executor.h"
#include "base/async/gio_await.h"
#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/identity.h"
#include "base/core/json_util.h"
#include "services/clock.h"

namespace mb::services {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A call to the notification server that takes longer than this is treated
// as no answer.
constexpr int kCallTimeoutMs = 5000;

// The file keeps whole milliseconds, so a finer instant loses its remainder when it is reloaded.
std::int64_t toMilliseconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A call on the notification server; the reply, owned by the caller.
Task<GVariant*> callServer(GDBusConnection* bus, const char* method, GVariant* parameters,
                           const GVariantType* replyType) {
  GDBusConnection* connection = bus;
  GVariant* reply = co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        // The call takes over a floating `parameters`, so callers build it inline and don't
        // release it. Without auto-start, a missing server makes the call fail rather than being
        // launched.
        g_dbus_connection_call(connection, kBusName, kObjectPath, kInterface, method, parameters, replyType,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        return g_dbus_connection_call_finish(connection, result, error);
      });
  co_return reply;
}

GDBusConnection* sessionBus() {
  GError* error = nullptr;
  // Blocks until the bus answers. Without a session bus the error is dropped and the result is
  // null, which the users of the connection check for.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

}  // namespace

// Owned jointly by the center and each notify() in flight; the last owner releases the bus.
struct FdoNotificationCenter::Shared {
  GDBusConnection* bus = nullptr;            // owned reference, or null without a session bus
  std::map<std::string, std::uint32_t> delivered;  // request id -> the server's notification id
  // Stays unset when the query fails, so the next notification asks again.
  std::optional<bool> bodyMarkup;            // the server's capability, once asked
  unsigned actionSignal = 0;
  unsigned closedSignal = 0;

  // The ids are already zero if the center's destructor ran. They are still set when its
  // constructor threw after subscribing, and then this is the only cleanup.
  ~Shared() {
    if (bus != nullptr) {
      if (actionSignal != 0) g_dbus_connection_signal_unsubscribe(bus, actionSignal);
      if (closedSignal != 0) g_dbus_connection_signal_unsubscribe(bus, closedSignal);
      g_object_unref(bus);
    }
  }

  // The server's signals may concern other programs' notifications, so a click counts only if its
  // id is one recorded here.
  bool ours(std::uint32_t serverId) const {
    return std::any_of(delivered.begin(), delivered.end(), [&](const auto& d) { return d.second == serverId; });
  }

  // A click shows the app's window, as a second launch does.
  static void actionInvoked(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, gpointer data) {
    auto* self = static_cast<Shared*>(data);
    guint32 id = 0;
    const char* action = nullptr;
    // "&s" borrows the text from `parameters`, so there is nothing to free.
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (!self->ours(id) || g_strcmp0(action, "default") != 0) return;
    if (GApplication* app = g_application_get_default()) g_application_activate(app);
  }

  static void closed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                     gpointer data) {
    auto* self = static_cast<Shared*>(data);
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Applies whatever the reason for closing; an id that isn't ours matches nothing.
    std::erase_if(self->delivered, [&](const auto& d) { return d.second == id; });
  }
};

namespace {

// Shows one notification; the server's id is kept as delivered.
Task<void> notify(std::shared_ptr<FdoNotificationCenter::Shared> shared, NotificationRequest request);

}  // namespace

// The timer and its watch must exist before deliverDue(), which sets the timer. Calling it here
// also shows reminders that came due while the app wasn't running, if they are still within the
// late window.
FdoNotificationCenter::FdoNotificationCenter(std::filesystem::path stateDirectory, const Clock& clock)
    : file_(stateDirectory / "reminders" / "pending.json"), clock_(clock), shared_(std::make_shared<Shared>()) {
  shared_->bus = sessionBus();
  if (shared_->bus != nullptr) {
    shared_->actionSignal = g_dbus_connection_signal_subscribe(
        shared_->bus, nullptr, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Shared::actionInvoked, shared_.get(), nullptr);
    shared_->closedSignal = g_dbus_connection_signal_subscribe(
        shared_->bus, nullptr, kInterface, "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Shared::closed, shared_.get(), nullptr);
  }
  // The wall clock, because fireAt is a calendar instant that must follow changes to the system
  // time.
  timer_ = UniqueFd(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  watch_ = g_unix_fd_add(timer_.get(), G_IO_IN, &FdoNotificationCenter::fired, this);
  load();
  deliverDue();
}

FdoNotificationCenter::~FdoNotificationCenter() {
  // The watch holds a bare `this` and the timer's descriptor, so it goes before the members are
  // destroyed.
  if (watch_ != 0) g_source_remove(watch_);
  if (shared_->bus != nullptr) {
    // Signals must not reach a center that is gone; the shared state stays
    // for notifications still being shown.
    g_dbus_connection_signal_unsubscribe(shared_->bus, shared_->actionSignal);
    g_dbus_connection_signal_unsubscribe(shared_->bus, shared_->closedSignal);
    // Zero tells ~Shared() that these subscriptions are already gone.
    shared_->actionSignal = shared_->closedSignal = 0;
  }
}

// There is no permission to look up here: a server that answers counts as authorized, and no bus
// or no answer as denied. notDetermined is not returned.
Task<NotificationPermission> FdoNotificationCenter::permission() {
  if (shared_->bus == nullptr) co_return NotificationPermission::denied;
  try {
    GVariant* info = co_await callServer(shared_->bus, "GetServerInformation", nullptr,
                                         G_VARIANT_TYPE("(ssss)"));
    g_variant_unref(info);
  } catch (const CancelledError&) {
    // A cancelled call says nothing about the server, so it must not turn into denied.
    throw;
  } catch (...) {
    co_return NotificationPermission::denied;  // nobody shows notifications
  }
  co_return NotificationPermission::authorized;
}

// Shows no prompt; it repeats the same probe.
Task<bool> FdoNotificationCenter::requestPermission() {
  co_return co_await permission() == NotificationPermission::authorized;
}

Task<std::vector<PendingNotification>> FdoNotificationCenter::pending() {
  std::vector<PendingNotification> out;
  for (const NotificationRequest& r : pending_) out.push_back({r.id, r.title, r.body});
  co_return out;
}

Task<std::vector<std::string>> FdoNotificationCenter::delivered() {
  std::vector<std::string> out;
  for (const auto& [id, serverId] : shared_->delivered) out.push_back(id);
  co_return out;
}

Task<void> FdoNotificationCenter::add(NotificationRequest request) {
  // Keeps identifiers unique: adding an id again replaces its text and its instant.
  std::erase_if(pending_, [&](const NotificationRequest& r) { return r.id == request.id; });
  pending_.push_back(std::move(request));
  persist();
  arm();
  co_return;
}

void FdoNotificationCenter::removePending(const std::vector<std::string>& ids) {
  const std::size_t before = pending_.size();
  std::erase_if(pending_, [&](const NotificationRequest& r) {
    return std::find(ids.begin(), ids.end(), r.id) != ids.end();
  });
  // Nothing matched, so the file and the timer are already right.
  if (pending_.size() == before) return;
  try {
    persist();
  } catch (...) {
    // Removal is fire and forget; the memory copy is what fires.
  }
  // The removed request may have been the earliest; an empty list stops the timer.
  arm();
}

// The close request is sent without waiting for a reply, and the entry is erased at once. The
// NotificationClosed signal that follows then finds nothing to remove.
void FdoNotificationCenter::removeDelivered(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto found = shared_->delivered.find(id);
    if (found == shared_->delivered.end()) continue;
    if (shared_->bus != nullptr) {
      g_dbus_connection_call(shared_->bus, kBusName, kObjectPath, kInterface, "CloseNotification",
                             g_variant_new("(u)", found->second), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                             kCallTimeoutMs, nullptr, nullptr, nullptr);
    }
    shared_->delivered.erase(found);
  }
}

void FdoNotificationCenter::load() {
  std::optional<std::string> bytes;
  try {
    bytes = readFileBounded(file_, kPendingFileMaxBytes);
  } catch (...) {
    return;  // an unreadable file counts as no pending request
  }
  if (!bytes) return;
  Json list;
  try {
    list = parseJson(*bytes);
  } catch (...) {
    return;
  }
  if (!list.is_array()) return;
  for (const Json& item : list) {
    const std::string* id = stringMember(item, "id");
    const std::string* title = stringMember(item, "title");
    const std::string* body = stringMember(item, "body");
    const std::string* page = stringMember(item, "page");
    const Json* fireAt = member(item, "fireAt");
    // One bad entry is skipped without losing the rest of the list.
    if (!id || !title || !body || !page || !fireAt || !fireAt->is_number_integer()) continue;
    pending_.push_back({*id, *title, *body,
                        SystemTime(std::chrono::milliseconds(fireAt->get<std::int64_t>())), *page});
  }
}

// Writes the whole list each time, so the file always mirrors pending_ as it was at the last
// successful write.
void FdoNotificationCenter::persist() {
  Json list = Json::array();
  for (const NotificationRequest& r : pending_) {
    list.push_back(Json{{"id", r.id}, {"title", r.title}, {"body", r.body}, {"page", r.page},
                        {"fireAt", toMilliseconds(r.fireAt)}});
  }
  // The folder has to exist before the file can be written into it.
  secureDirectory(file_.parent_path());
  atomicWrite(file_, writeJson(list));
}

void FdoNotificationCenter::arm() {
  // All zeros disarms the timer, which is what an empty list needs.
  itimerspec spec{};
  if (!pending_.empty()) {
    auto earliest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                      return a.fireAt < b.fireAt;
                    })->fireAt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count();
    // An instant at or before the epoch would disarm the timer: fire at once.
    const auto at = std::max<std::int64_t>(ns, 1);
    // An instant of 1700000000250 ms splits into 1700000000 seconds and 250000000 nanoseconds.
    spec.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1000000000);
  }
  // With an absolute time, an instant already past fires at once. The cancel flag also wakes the
  // watch when the clock is set, since a jump forward may have made requests due.
  timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

int FdoNotificationCenter::fired(int fd, GIOCondition, void* data) {
  auto* self = static_cast<FdoNotificationCenter*>(data);
  // The read clears the descriptor's ready state; without it the main loop would call this again
  // and again.
  std::uint64_t expirations = 0;
  // ECANCELED means the clock was set: the due requests are worked out anew.
  [[maybe_unused]] ssize_t n = ::read(fd, &expirations, sizeof expirations);
  self->deliverDue();
  return G_SOURCE_CONTINUE;
}

// Sorts each request into one of three fates. With `now` equal to fireAt it is due, and it stays
// due until the late window has passed; from then on it is in neither list.
void FdoNotificationCenter::deliverDue() {
  const SystemTime now = clock_.now();
  std::vector<NotificationRequest> due;
  std::vector<NotificationRequest> later;
  for (NotificationRequest& r : pending_) {
    if (r.fireAt > now) {
      later.push_back(std::move(r));
    } else if (now < r.fireAt + kLateDeliveryWindow) {
      due.push_back(std::move(r));
    }  // else: the class has begun; the reminder is dropped
  }
  // Compared before the assignment below: moving elements out leaves the old size intact, so any
  // due or dropped request shows as a difference.
  const bool changed = later.size() != pending_.size();
  pending_ = std::move(later);
  if (changed) {
    try {
      // Done before anything is shown, so after a successful write a restart doesn't show the same
      // reminder twice.
      persist();
    } catch (...) {
      // The requests fire from memory; the file is written again on the next change.
    }
  }
  // Needed even when nothing was due, because a clock change has cancelled the earlier setting.
  arm();
  // Each task gets its own reference to Shared and never touches the center.
  for (NotificationRequest& r : due) spawn(notify(shared_, std::move(r)));
}

namespace {

Task<void> notify(std::shared_ptr<FdoNotificationCenter::Shared> shared, NotificationRequest request) {
  if (shared->bus == nullptr) co_return;
  try {
    if (!shared->bodyMarkup) {
      GVariant* caps = co_await callServer(shared->bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
      GVariantIter* iter = nullptr;
      const char* cap = nullptr;
      bool markup = false;
      g_variant_get(caps, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
      g_variant_iter_free(iter);
      g_variant_unref(caps);
      shared->bodyMarkup = markup;
    }
    // Room and teacher come from portal pages: a server that reads markup
    // must see them as text.
    gchar* escaped = *shared->bodyMarkup ? g_markup_escape_text(request.body.c_str(), -1) : g_strdup(request.body.c_str());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions go in pairs of key and label; "default" is the key that actionInvoked() looks for.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(AppIdentity::kBundleIdentifier));
    // The 0 asks for a new notification rather than replacing one, and -1 leaves the display time
    // to the server. The builders are used up here.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Marrowby", 0u, "", request.title.c_str(), escaped,
                                         &actions, &hints, -1);
    // The parameters hold their own copy of the text by now.
    g_free(escaped);
    GVariant* reply = co_await callServer(shared->bus, "Notify", parameters, G_VARIANT_TYPE("(u)"));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // Recorded only once the server has answered, so a failed call leaves no delivered entry.
    shared->delivered[request.id] = id;
  } catch (...) {
    // A notification server that fails leaves nothing to show.
  }
}

}  // namespace

}  // namespace mb::services
