/*
 * Plans reminders from the schedule's JSON items without touching any state. plannedReminders()
 * reads each item's start, subtracts the lead, drops what is too close or past, and builds the id
 * and texts with the helpers above it. An item without a readable start is skipped and does not
 * stop the others. The id must come out the same on each rebuild, because the caller matches
 * pending reminders by it.
 */
#include "services/reminder_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/core/fnv.h"

namespace mb::services {
namespace {

// A title that is found is used even when it is empty; "name" is tried only when there is no
// title.
std::string className(const Json& item) {
  if (const std::string* title = stringMember(item, "title")) return *title;
  if (const std::string* name = stringMember(item, "name")) return *name;
  return "Class";
}

// The class's identity in the identifier: its "id" as text (42 as "42"),
// or the class name when there is no "id". Other kinds of "id" use their
// JSON text, which is stable between rebuilds.
std::string classKey(const Json& item, const std::string& name) {
  const Json* id = member(item, "id");
  if (id == nullptr) return name;
  if (id->is_string()) return id->get<std::string>();
  return id->dump();
}

// Room "12" and teacher "Ada" give "Room: 12 · Ada"; with only one of them there is no separator,
// and with neither the body is empty.
std::string reminderBody(const Json& item) {
  std::vector<std::string> parts;
  const std::string* room = stringMember(item, "room");
  if (room != nullptr && !room->empty()) parts.push_back("Room: " + *room);
  const std::string* teacher = stringMember(item, "teacher");
  if (teacher != nullptr && !teacher->empty()) parts.push_back(*teacher);
  std::string body;
  for (const std::string& part : parts) {
    if (!body.empty()) body += " \u00b7 ";
    body += part;
  }
  return body;
}

}  // namespace

std::string stableHash(std::string_view text) {
  // 64 bits take at most 16 hexadecimal digits, plus the terminating null.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(fnv1a64(text)));
  return buffer;
}

std::string startSecondsText(SystemTime start) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  const double seconds = static_cast<double>(ms) / 1000.0;
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // A whole number such as "1757314500" gets ".0"; text with a point or an exponent stays as it
  // is. This text goes into the id, so another format would replace the pending reminders.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::vector<ReminderEntry> plannedReminders(const std::vector<Json>& items, SystemTime now) {
  std::vector<ReminderEntry> entries;
  for (const Json& item : items) {
    const std::string* startText = stringMember(item, "start");
    if (startText == nullptr) continue;
    std::optional<SystemTime> start = parseInternetDateTime(*startText);
    if (!start) continue;
    // The title below spells this lead out as "5 minutes", so the two must change together.
    const SystemTime fireAt = *start - kReminderLead;
    // At 09:00:00 a class at 09:05:01 would fire at 09:00:01 and is skipped; one at 09:05:02 is
    // kept.
    if (fireAt <= now + kReminderMargin) continue;
    const std::string name = className(item);
    const std::string key = classKey(item, name);
    entries.push_back({std::string(kReminderPrefix) + stableHash(key + "|" + startSecondsText(*start) + "|" + name),
                       name + " starts in 5 minutes", reminderBody(item), fireAt});
  }
  // Sorted before the cut, so the limit drops the latest reminders, not the last ones in the
  // schedule.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ReminderEntry& a, const ReminderEntry& b) { return a.fireAt < b.fireAt; });
  if (entries.size() > kMaxReminders) entries.resize(kMaxReminders);
  return entries;
}

}  // namespace mb::services
