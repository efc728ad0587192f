// ReminderService: the class reminders, rebuilt idempotently from the
// cached school snapshot. A rebuild keeps pending reminders that are still
// right, adds or replaces the others, removes those no longer wanted and
// stores what it scheduled. Rebuilds may overlap: a newer one supersedes
// the older ones, which stop quietly at their next check.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/async/task.h"

namespace mb::services {

class Clock;
class NotificationCenter;
class UserStore;

// What the app calls: a rebuild at launch, after school syncs and sign-outs.
class ClassReminders {
 public:
  virtual ~ClassReminders() = default;
  virtual Task<void> schedule() = 0;
};

class ReminderService final : public ClassReminders {
 public:
  ReminderService(UserStore& store, NotificationCenter& center, const Clock& clock);
  ReminderService(const ReminderService&) = delete;
  ReminderService& operator=(const ReminderService&) = delete;

  // Rebuilds the reminders. Throws the permission sentences, the
  // notification center's errors and the store's write errors.
  Task<void> schedule() override;

 private:
  Task<void> clear(std::uint64_t epoch, std::vector<std::string> previous);
  bool current(std::uint64_t epoch) const { return epoch == generation_; }

  UserStore& store_;
  NotificationCenter& center_;
  const Clock& clock_;
  std::uint64_t generation_ = 0;     // raised by every rebuild
  std::set<std::string> desired_;    // what the newest rebuild wants
};

}  // namespace mb::services
