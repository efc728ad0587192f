// Class reminders' rules: which classes of the schedule get a reminder,
// their stable identifiers and their texts. Pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/internet_time.h"
#include "base/core/json_util.h"

namespace mb::services {

// A reminder fires this long before its class starts.
inline constexpr std::chrono::seconds kReminderLead{300};
// A reminder must fire more than this after the rebuild, so that it is
// never due before it is handed over.
inline constexpr std::chrono::seconds kReminderMargin{1};
// At most this many reminders per rebuild: a school week and a half, and
// within what desktop notification queues are built for.
inline constexpr std::size_t kMaxReminders = 64;
inline constexpr std::string_view kReminderPrefix = "marrowby.class.";

// FNV-1a 64 of the UTF-8 bytes, lower-case hexadecimal without leading zeros.
std::string stableHash(std::string_view text);

// Seconds since 1970 at millisecond precision, in the shortest decimal that
// reads back as the same double, always with a fraction ("1757314500.0").
std::string startSecondsText(SystemTime start);

struct ReminderEntry {
  std::string id;  // kReminderPrefix + stableHash(key|start|name)
  std::string title;
  std::string body;
  SystemTime fireAt;
};

// The upcoming classes of the schedule items, in firing order (equal times
// keep schedule order), at most kMaxReminders. Identical classes give equal
// identifiers; both count towards the limit.
std::vector<ReminderEntry> plannedReminders(const std::vector<Json>& items, SystemTime now);

}  // namespace mb::services
