/*
 * Compares the reminders the schedule calls for with those the notification center holds and evens
 * out the difference. schedule() takes a new generation number, plans the entries, settles
 * permission, adds what is missing or changed and then removes leftovers; with reminders off or
 * nothing planned it hands over to clear(). Another rebuild can run at a co_await, so a run checks
 * its generation again before it writes the stored ids. That write comes last, so a run that
 * throws or is superseded leaves the stored list alone.
 */
#include "services/reminder.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/texts.h"
#include "services/clock.h"
#include "services/notification_center.h"
#include "services/reminder_rules.h"
#include "services/user_store.h"

namespace mb::services {
namespace {

bool isClassReminder(const std::string& id) { return id.starts_with(kReminderPrefix); }

void addOnce(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

ReminderService::ReminderService(UserStore& store, NotificationCenter& center, const Clock& clock)
    : store_(store), center_(center), clock_(clock) {}

Task<void> ReminderService::schedule() {
  // Raised before any co_await, so older runs fail their next current() check even if this one
  // later throws over permission.
  const std::uint64_t epoch = ++generation_;
  std::vector<std::string> previous = store_.reminderIds();
  if (!store_.remindersOn()) {
    desired_.clear();
    co_await clear(epoch, std::move(previous));
    co_return;
  }
  const std::vector<ReminderEntry> entries = plannedReminders(store_.scheduleItems(), clock_.now());
  desired_.clear();
  // Nothing suspends between raising the generation and filling this set, so an older run that
  // resumes finds both from the same rebuild.
  for (const ReminderEntry& entry : entries) desired_.insert(entry.id);
  if (entries.empty()) {
    co_await clear(epoch, std::move(previous));
    co_return;
  }

  const NotificationPermission permission = co_await center_.permission();
  if (permission == NotificationPermission::notDetermined) {
    if (!co_await center_.requestPermission()) throw AppError(texts::kNotificationsDisabled);
  } else if (permission == NotificationPermission::denied) {
    throw AppError(texts::kAllowNotifications);
  }

  if (!current(epoch)) co_return;
  const std::vector<PendingNotification> pending = co_await center_.pending();
  std::set<std::string> seen;
  std::vector<std::string> scheduled;
  for (const ReminderEntry& entry : entries) {
    if (!current(epoch)) co_return;
    if (!seen.insert(entry.id).second) continue;  // the same class twice gives one reminder
    scheduled.push_back(entry.id);
    auto kept = std::find_if(pending.begin(), pending.end(),
                             [&](const PendingNotification& p) { return p.id == entry.id; });
    // The fire time needs no comparison: the start time is part of the id, so a moved class gets
    // another id. A new room keeps the id but changes the body, and the request is added again
    // under that id.
    if (kept != pending.end() && kept->title == entry.title && kept->body == entry.body) continue;
    NotificationRequest request{entry.id, entry.title, entry.body, entry.fireAt, "schedule"};
    co_await center_.add(std::move(request));
    // A newer rebuild that does not want this one has already finished
    // its removal: take it back.
    if (!current(epoch) && !desired_.contains(entry.id)) {
      const std::vector<std::string> late(1, entry.id);
      center_.removePending(late);
    }
  }

  if (!current(epoch)) co_return;
  // The first list is out of date after the adds, so it is read again. Ids without the class
  // prefix belong to other notifications and stay.
  const std::vector<PendingNotification> after = co_await center_.pending();
  if (!current(epoch)) co_return;
  std::vector<std::string> stale;
  for (const PendingNotification& p : after) {
    if (isClassReminder(p.id) && !seen.contains(p.id)) stale.push_back(p.id);
  }
  center_.removePending(stale);
  store_.setReminderIds(scheduled);
}

// Gathers ids from the stored list, the pending and the delivered notifications, each once. Both
// lists are fetched before the generation check and nothing suspends after it, so no other rebuild
// can slip in between the removals and the emptied store list.
Task<void> ReminderService::clear(std::uint64_t epoch, std::vector<std::string> previous) {
  const std::vector<PendingNotification> pending = co_await center_.pending();
  const std::vector<std::string> delivered = co_await center_.delivered();
  if (!current(epoch)) co_return;
  std::vector<std::string> ids;
  for (const std::string& id : previous) addOnce(ids, id);
  for (const PendingNotification& p : pending) {
    if (isClassReminder(p.id)) addOnce(ids, p.id);
  }
  for (const std::string& id : delivered) {
    if (isClassReminder(id)) addOnce(ids, id);
  }
  center_.removePending(ids);
  center_.removeDelivered(ids);
  store_.setReminderIds({});
}

}  // namespace mb::services
