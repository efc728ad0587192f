#include "legacy/migration.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/core/accents.h"
#include "base/core/app_error.h"
#include "base/core/internet_time.h"
#include "base/core/json_util.h"
#include "base/core/unicode.h"

namespace mb::legacy {
namespace {

// The earlier build kept each entry under Chromium's 10 MiB origin quota;
// more cannot be one of its texts.
constexpr std::size_t kMaxTextBytes = 16777216;
// Far above a student's courses, sessions, assignments or to-dos; a bound
// on the work one list can cause.
constexpr std::size_t kMaxRows = 100000;

constexpr std::array<std::string_view, 3> kAppearances = {"system", "light", "dark"};

// The accent names and the colours a to-do of that name is drawn in.
constexpr const auto& kColors = kAccentColours;

// The earlier build's icon names and the symbols the new to-dos show.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kIcons = {{
    {"assignment", "\U0001F4DD"},
    {"menu_book", "\U0001F4DA"},
    {"school", "\U0001F4DA"},
    {"check", "\u2713"},
    {"check_circle", "\u2713"},
    {"flag", "\U0001F3AF"},
    {"lightbulb", "\U0001F4A1"},
    {"notifications", "\U0001F514"},
    {"directions_run", "\U0001F3C3"},
    {"star", "\u2B50"},
}};
constexpr std::array<std::string_view, 8> kSymbols = {"\u2713",     "\U0001F4DA", "\U0001F4DD", "\U0001F3AF",
                                                      "\U0001F4A1", "\U0001F514", "\U0001F3C3", "\u2B50"};
constexpr std::string_view kFallbackSymbol = "\u2713";

// Assignment fields the new interface names differently; both are kept.
constexpr std::array<std::pair<const char*, const char*>, 8> kAssignmentRenames = {{
    {"dueDate", "due"},
    {"pointsEarned", "score"},
    {"pointsPossible", "total"},
    {"letterGrade", "grade"},
    {"isLate", "late"},
    {"isMissing", "missing"},
    {"isExempt", "exempt"},
    {"isIncomplete", "incomplete"},
}};

// Settings carried over as they are, under their new keys.
constexpr std::array<std::pair<const char*, const char*>, 3> kCopiedSettings = {{
    {"tuningEnabled", "tuningEnabled"},
    {"tunedTime", "tunedTime"},
    {"classRemindersEnabled", "reminders"},
}};

constexpr std::array<std::pair<const char*, const char*>, 2> kVpnKeys = {{
    {"marrowby:vpn-node", "vpnNode"},
    {"marrowby:vpn-source", "vpnSource"},
}};

constexpr const char* kSchoolNote =
    "Cached school data was preserved. Sign in once to reconnect; passwords and cookies were not imported.";

[[noreturn]] void unexpected(std::string_view what) {
  throw AppError("The saved " + std::string(what) + " has an unexpected format; migration was not applied.");
}

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

const std::string* textOf(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// The object stored under `key`; an absent key gives an empty object.
Json object(const std::map<std::string, std::string>& values, const char* key) {
  const std::string* text = textOf(values, key);
  if (text == nullptr) return Json::object();
  if (text->size() > kMaxTextBytes) unexpected(key);
  Json parsed = parseJson(*text);
  if (!parsed.is_object()) unexpected(key);
  return parsed;
}

// A list of objects; absent or null gives an empty list.
Json rows(const Json* value, std::string_view description) {
  if (value == nullptr || value->is_null()) return Json::array();
  if (!value->is_array() || value->size() > kMaxRows) unexpected(description);
  for (const Json& row : *value) {
    if (!row.is_object()) unexpected(description);
  }
  return *value;
}

// A number as the earlier build printed it: integral values without a
// fraction, others in their shortest round-trip form.
std::string numberText(const Json& number) {
  if (number.is_number_integer()) {
    return number.is_number_unsigned() ? std::to_string(number.get<std::uint64_t>())
                                       : std::to_string(number.get<std::int64_t>());
  }
  const double d = number.get<double>();
  // Integral doubles within 2^53 are exact as 64-bit integers.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::trunc(d) == d && std::fabs(d) <= kExactIntegers) return std::to_string(static_cast<std::int64_t>(d));
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// A field as text: a string as it is, a number (true and false count as 1
// and 0) in its text form; nothing for other values.
std::optional<std::string> string(const Json& row, std::string_view field) {
  const Json* value = member(row, field);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
  if (value->is_number()) return numberText(*value);
  return std::nullopt;
}

std::string stringOr(const Json& row, std::string_view field, std::string fallback = "") {
  return string(row, field).value_or(std::move(fallback));
}

// The row's own id when it has a non-empty one, else a generated one.
std::string identifier(const Json& row, std::string_view prefix, std::size_t index) {
  std::optional<std::string> id = string(row, "id");
  if (id && !id->empty()) return *id;
  return "legacy-" + std::string(prefix) + "-" + std::to_string(index);
}

Json valueOr(const Json& row, std::string_view field, Json fallback) {
  const Json* value = member(row, field);
  return value != nullptr ? *value : fallback;
}

// Courses of both texts by identifier; a later row with a known identifier
// overwrites that course's fields in place.
Json mergeCourses(const Json& schedule, const Json& progress) {
  Json merged = Json::array();
  std::map<std::string, std::size_t> positions;
  for (const auto& [source, description] : {std::pair{&schedule, "schedule courses"},
                                            std::pair{&progress, "progress courses"}}) {
    for (Json row : rows(member(*source, "courses"), description)) {
      const std::string id = identifier(row, "course", merged.size());
      row["id"] = id;
      auto known = positions.find(id);
      if (known == positions.end()) {
        positions.emplace(id, merged.size());
        merged.push_back(std::move(row));
      } else {
        for (auto& [field, value] : row.items()) merged[known->second][field] = value;
      }
    }
  }
  return merged;
}

// The rows of a list, each given its identifier (by prefix and position)
// and then completed by `fill`.
template <typename Fill>
Json numberedRows(const Json* list, std::string_view description, std::string_view prefix, Fill&& fill) {
  Json out = rows(list, description);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i]["id"] = identifier(out[i], prefix, i);
    fill(out[i]);
  }
  return out;
}

Json sessions(const Json& schedule) {
  return numberedRows(member(schedule, "sessions"), "schedule sessions", "session", [](Json& row) {
    row["title"] = stringOr(row, "courseName");
    row["start"] = valueOr(row, "startsAt", "");
    row["end"] = valueOr(row, "endsAt", "");
  });
}

Json assignments(const Json& courses) {
  Json out = Json::array();
  for (const Json& course : courses) {
    const Json* details = member(course, "details");
    if (details == nullptr || details->is_null()) continue;
    if (!details->is_object()) {
      throw AppError("Saved course details have an unexpected format; migration was not applied.");
    }
    for (Json row : rows(member(*details, "assignments"), "course assignments")) {
      row["id"] = identifier(row, "assignment", out.size());
      row["title"] = stringOr(row, "name");
      row["course"] = stringOr(course, "name");
      row["courseId"] = course.at("id");
      for (const auto& [legacy, renamed] : kAssignmentRenames) {
        if (const Json* value = member(row, legacy)) row[renamed] = *value;
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

Json attendance(const Json& progress) {
  return numberedRows(member(progress, "attendanceEvents"), "attendance events", "attendance", [](Json& row) {
    row["course"] = stringOr(row, "courseName");
    row["status"] = string(row, "label").value_or(stringOr(row, "kind"));
  });
}

// The latest of the two synchronisation times that parse (the schedule's
// on a tie); when none parses, the last candidate's text.
std::optional<std::string> syncedAt(const Json& schedule, const Json& progress) {
  std::optional<std::string> chosen;
  std::optional<SystemTime> chosenTime;
  std::optional<std::string> last;
  for (const Json* source : {&schedule, &progress}) {
    const std::string* text = stringMember(*source, "syncedAt");
    if (text == nullptr) continue;
    last = *text;
    const std::optional<SystemTime> time = parseInternetDateTime(*text);
    if (time && (!chosenTime || *time > *chosenTime)) {
      chosen = *text;
      chosenTime = time;
    }
  }
  return chosen ? chosen : last;
}

void migrateSchool(const std::map<std::string, std::string>& values, LegacyImport& result) {
  const Json schedule = object(values, "marrowby:schedule");
  const Json progress = object(values, "marrowby:progress");
  const Json courses = mergeCourses(schedule, progress);
  Json snapshot = {{"courses", courses},
                   {"schedule", sessions(schedule)},
                   {"assignments", assignments(courses)},
                   {"attendance", attendance(progress)}};
  if (!values.count("marrowby:schedule") && !values.count("marrowby:progress")) return;
  if (auto synced = syncedAt(schedule, progress)) snapshot["syncedAt"] = *synced;
  result.entries["snapshot"] = std::move(snapshot);
  result.entries["school"] = Json::object();
  result.notes.push_back(kSchoolNote);
}

void migrateTodos(const std::map<std::string, std::string>& values, LegacyImport& result) {
  const std::string* text = textOf(values, "marrowby:todos");
  if (text == nullptr) return;
  if (text->size() > kMaxTextBytes) throw AppError("The saved to-dos are too large.");
  const Json parsed = parseJson(*text);
  Json todos = Json::array();
  std::set<std::string> ids;
  std::size_t i = 0;
  for (Json row : rows(&parsed, "to-dos")) {
    const std::string* title = stringMember(row, "title");
    if (title == nullptr || isAllWhitespace(*title)) {
      throw AppError("A saved to-do has no title; migration was not applied.");
    }
    const std::string id = identifier(row, "todo", i++);
    if (!ids.insert(id).second) throw AppError("Saved to-do identifiers conflict; migration was not applied.");
    row["id"] = id;
    if (const std::string* color = stringMember(row, "color")) {
      const std::string name = *color;
      row["legacyColor"] = name;
      row["color"] = std::string(lookup(kColors, name).value_or(name));
    }
    if (const std::string* icon = stringMember(row, "icon")) {
      const std::string name = *icon;
      row["legacyIcon"] = name;
      std::string_view symbol = kFallbackSymbol;
      if (auto mapped = lookup(kIcons, name)) {
        symbol = *mapped;
      } else if (std::find(kSymbols.begin(), kSymbols.end(), name) != kSymbols.end()) {
        symbol = name;
      }
      row["icon"] = std::string(symbol);
    }
    row["done"] = valueOr(row, "done", valueOr(row, "completed", false));
    todos.push_back(std::move(row));
  }
  result.entries["todos"] = std::move(todos);
}

void migrateSettings(const std::map<std::string, std::string>& values, LegacyImport& result) {
  const Json settings = object(values, "marrowby:settings");
  if (const std::string* theme = stringMember(settings, "theme")) {
    if (std::find(kAppearances.begin(), kAppearances.end(), *theme) != kAppearances.end()) {
      result.entries["appearance"] = *theme;
    }
  }
  if (const std::string* color = stringMember(settings, "color")) {
    if (lookup(kColors, *color)) result.entries["accent"] = *color;
  }
  for (const auto& [legacy, key] : kCopiedSettings) {
    if (const Json* value = member(settings, legacy)) result.entries[key] = *value;
  }
}

// A VPN choice was saved as a JSON string or as plain text.
void migrateVpn(const std::map<std::string, std::string>& values, LegacyImport& result) {
  for (const auto& [legacy, key] : kVpnKeys) {
    const std::string* text = textOf(values, legacy);
    if (text == nullptr) continue;
    std::string choice = *text;
    try {
      const Json parsed = parseJsonValue(*text);
      if (parsed.is_string()) choice = parsed.get<std::string>();
    } catch (const JsonSyntaxError&) {
    }
    result.entries[key] = std::move(choice);
  }
}

}  // namespace

LegacyImport transform(const std::map<std::string, std::string>& values) {
  LegacyImport result;
  migrateSchool(values, result);
  migrateTodos(values, result);
  migrateSettings(values, result);
  migrateVpn(values, result);
  if (!isWritableJson(result.entries)) throw AppError("The migrated cache could not be represented safely.");
  return result;
}

}  // namespace mb::legacy
