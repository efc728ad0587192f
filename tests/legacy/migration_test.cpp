// The transform of the earlier build's texts: one table of inputs and the
// entries, notes or refusal each gives.
#include <gtest/gtest.h>

#include "base/core/json_util.h"
#include "legacy/migration.h"
#include "tests/support/error_of.h"

namespace mb::legacy {
namespace {

using mb::test::errorOf;

// Expected as the sole note when the input holds marrowby:schedule or marrowby:progress. The whole
// list of notes is compared, so a second note or a changed word fails the school rows.
constexpr const char* kSchoolNote =
    "Cached school data was preserved. Sign in once to reconnect; passwords and cookies were not imported.";
// Given for text that does not parse, such as {theme, and also for a bare scalar that does: 5 as
// settings and null as to-dos. A list where an object belongs, or the reverse, gets the sentence
// that names the entry instead.
constexpr const char* kNotJson = "The data couldn't be read because it isn't in the correct format.";

// A row expects either success or refusal. An empty error means success, and then entries must
// hold valid JSON; with an error set, entries stays empty and is never parsed.
struct Case {
  // Streamed into the checks' messages, because the rows share the same checks and could not be
  // told apart otherwise.
  const char* name;
  // Stored name to raw stored text. The map sorts its names, so the order in which a row lists
  // them cannot decide which entry is refused first.
  std::map<std::string, std::string> values;
  std::string entries;  // expected entries as JSON text, when it succeeds
  std::string error;    // expected sentence, when it fails
};

// A snapshot with the given parts; the others are empty lists.
std::string snapshot(const std::string& parts) {
  // Start from the four lists because the result carries them even when the input has no rows: a
  // progress entry with just a non-text syncedAt is expected to give snapshot("{}").
  Json s = Json::parse(R"({"courses":[],"schedule":[],"assignments":[],"attendance":[]})");
  // Kept in a named variable because items() refers to the value it is called on; before C++23,
  // looping over the items of a temporary would leave that reference dangling.
  const Json given = Json::parse(parts);
  // A given list replaces the empty one as a whole, and a name outside the four, such as syncedAt,
  // is added.
  for (auto& [k, v] : given.items()) s[k] = v;
  // The braces make an object because each inner pair starts with a string. An empty school object
  // is expected beside the snapshot. Dumping to text lets the result stand in Case::entries like
  // the hand-written JSON.
  return Json{{"snapshot", s}, {"school", Json::object()}}.dump();
}

// The two oversized rows hold 16777216 spaces plus two brackets, 16777218 bytes in all. They are
// still valid JSON of the right kind, so the length alone causes the refusal. To-dos have their
// own sentence for it, while the schedule gets the unexpected format one.
TEST(LegacyMigration, TransformsEachKnownTextOrRefusesWithItsSentence) {
  const std::string todoRow =
      R"({"title":"Read","color":"blue","icon":"star","completed":true})";
  // Generated identifiers use the position in the output, not in the input. Of the course ids
  // true, 1.0, false, 2.5 and "", the second merges into "1", so the fifth becomes
  // legacy-course-3. Assignments are numbered across courses: one from c1 takes place 0, "a" from
  // c3 takes place 1, and the next becomes legacy-assignment-2. The times 10:00+02:00 and 08:00Z
  // are the same instant, so that row shows which source wins a tie. A done of null counts as
  // present and is not replaced by completed.
  const std::vector<Case> cases = {
      {"nothing", {}, "{}", ""},
      {"VPN node as a JSON string", {{"marrowby:vpn-node", R"("Tokyo \u2713")"}}, R"({"vpnNode":"Tokyo ✓"})", ""},
      {"VPN node as plain text", {{"marrowby:vpn-node", "Tokyo 1"}}, R"({"vpnNode":"Tokyo 1"})", ""},
      {"VPN source as a JSON number keeps the text", {{"marrowby:vpn-source", "12"}}, R"({"vpnSource":"12"})", ""},
      {"VPN source as a JSON object keeps the text", {{"marrowby:vpn-source", R"({"a":1})"}},
       R"({"vpnSource":"{\"a\":1}"})", ""},
      {"settings",
       {{"marrowby:settings",
         R"({"theme":"dark","color":"rose","tuningEnabled":true,"tunedTime":{"h":7},"classRemindersEnabled":false})"}},
       R"({"appearance":"dark","accent":"rose","tuningEnabled":true,"tunedTime":{"h":7},"reminders":false})", ""},
      {"settings outside the lists", {{"marrowby:settings", R"({"theme":"sepia","color":"#fff"})"}}, "{}", ""},
      {"settings as a list", {{"marrowby:settings", "[]"}}, "",
       "The saved marrowby:settings has an unexpected format; migration was not applied."},
      {"settings not JSON", {{"marrowby:settings", "{theme"}}, "", kNotJson},
      {"settings as a scalar", {{"marrowby:settings", "5"}}, "", kNotJson},
      {"courses merged by identifier",
       {{"marrowby:schedule", R"({"courses":[{"id":"7","name":"Math"},{"name":"Art"}],"syncedAt":"x"})"},
        {"marrowby:progress", R"({"courses":[{"id":7,"grade":"A"},{"name":"Gym"}]})"}},
       snapshot(R"({"courses":[{"id":"7","name":"Math","grade":"A"},{"id":"legacy-course-1","name":"Art"},
                   {"id":"legacy-course-2","name":"Gym"}],"syncedAt":"x"})"),
       ""},
      {"true and false are identifiers 1 and 0",
       {{"marrowby:schedule", R"({"courses":[{"id":true},{"id":1.0,"x":2},{"id":false},{"id":2.5},{"id":""}]})"}},
       snapshot(R"({"courses":[{"id":"1","x":2},{"id":"0"},{"id":"2.5"},{"id":"legacy-course-3"}]})"), ""},
      {"sessions",
       {{"marrowby:schedule", R"({"sessions":[{"courseName":"Math","startsAt":"08:00","endsAt":9},{},{},
                                  {"id":"s","courseName":5}]})"}},
       snapshot(R"({"schedule":[{"id":"legacy-session-0","courseName":"Math","title":"Math","startsAt":"08:00",
                    "start":"08:00","endsAt":9,"end":9},{"id":"legacy-session-1","title":"","start":"","end":""},
                    {"id":"legacy-session-2","title":"","start":"","end":""},
                    {"id":"s","courseName":5,"title":"5","start":"","end":""}]})"),
       ""},
      {"assignments across courses",
       {{"marrowby:schedule",
         R"({"courses":[{"id":"c1","name":"Math","details":{"assignments":[{"name":"HW","dueDate":"d",
             "pointsEarned":1,"pointsPossible":2,"letterGrade":"B","isLate":true,"isMissing":false,
             "isExempt":false,"isIncomplete":true}]}},{"id":"c2","details":null},
             {"id":"c3","name":7,"details":{"assignments":[{"id":"a"},{}]}}]})"}},
       snapshot(R"({"courses":[{"id":"c1","name":"Math","details":{"assignments":[{"name":"HW","dueDate":"d",
             "pointsEarned":1,"pointsPossible":2,"letterGrade":"B","isLate":true,"isMissing":false,
             "isExempt":false,"isIncomplete":true}]}},{"id":"c2","details":null},
             {"id":"c3","name":7,"details":{"assignments":[{"id":"a"},{}]}}],
             "assignments":[{"id":"legacy-assignment-0","title":"HW","course":"Math","courseId":"c1","name":"HW",
             "dueDate":"d","due":"d","pointsEarned":1,"score":1,"pointsPossible":2,"total":2,"letterGrade":"B",
             "grade":"B","isLate":true,"late":true,"isMissing":false,"missing":false,"isExempt":false,
             "exempt":false,"isIncomplete":true,"incomplete":true},
             {"id":"a","title":"","course":"7","courseId":"c3"},
             {"id":"legacy-assignment-2","title":"","course":"7","courseId":"c3"}]})"),
       ""},
      {"course details as a list", {{"marrowby:schedule", R"({"courses":[{"details":[]}]})"}}, "",
       "Saved course details have an unexpected format; migration was not applied."},
      {"attendance",
       {{"marrowby:progress", R"({"attendanceEvents":[{"courseName":"Art","label":"Late","kind":"T"},
                                  {"kind":"A","label":{}},{"id":3}]})"}},
       snapshot(R"({"attendance":[{"id":"legacy-attendance-0","courseName":"Art","course":"Art","label":"Late",
                    "kind":"T","status":"Late"},{"id":"legacy-attendance-1","course":"","kind":"A","label":{},
                    "status":"A"},{"id":"3","course":"","status":""}]})"),
       ""},
      {"the later synchronisation time",
       {{"marrowby:schedule", R"({"syncedAt":"2024-05-01T08:00:00Z"})"},
        {"marrowby:progress", R"({"syncedAt":"2024-05-01T09:00:00.250Z"})"}},
       snapshot(R"({"syncedAt":"2024-05-01T09:00:00.250Z"})"), ""},
      {"equal times go to the schedule",
       {{"marrowby:schedule", R"({"syncedAt":"2024-05-01T10:00:00+02:00"})"},
        {"marrowby:progress", R"({"syncedAt":"2024-05-01T08:00:00Z"})"}},
       snapshot(R"({"syncedAt":"2024-05-01T10:00:00+02:00"})"), ""},
      {"a time that parses beats a later text",
       {{"marrowby:schedule", R"({"syncedAt":"2024-05-01T08:00:00Z"})"},
        {"marrowby:progress", R"({"syncedAt":"yesterday"})"}},
       snapshot(R"({"syncedAt":"2024-05-01T08:00:00Z"})"), ""},
      {"a time outside the clock's range does not parse",
       {{"marrowby:schedule", R"({"syncedAt":"2024-05-01T08:00:00Z"})"},
        {"marrowby:progress", R"({"syncedAt":"1012-05-01T09:00:00.250Z"})"}},
       snapshot(R"({"syncedAt":"2024-05-01T08:00:00Z"})"), ""},
      {"two texts that are not times", {{"marrowby:schedule", R"({"syncedAt":"a"})"},
                                        {"marrowby:progress", R"({"syncedAt":"b"})"}},
       snapshot(R"({"syncedAt":"b"})"), ""},
      {"a synchronisation time that is not text", {{"marrowby:progress", R"({"syncedAt":5})"}}, snapshot("{}"), ""},
      {"schedule courses not a list", {{"marrowby:schedule", R"({"courses":{}})"}}, "",
       "The saved schedule courses has an unexpected format; migration was not applied."},
      {"progress course not an object", {{"marrowby:progress", R"({"courses":[1]})"}}, "",
       "The saved progress courses has an unexpected format; migration was not applied."},
      {"sessions not a list", {{"marrowby:schedule", R"({"sessions":"x"})"}}, "",
       "The saved schedule sessions has an unexpected format; migration was not applied."},
      {"assignments not a list", {{"marrowby:schedule", R"({"courses":[{"details":{"assignments":5}}]})"}}, "",
       "The saved course assignments has an unexpected format; migration was not applied."},
      {"attendance not a list", {{"marrowby:progress", R"({"attendanceEvents":true})"}}, "",
       "The saved attendance events has an unexpected format; migration was not applied."},
      {"a to-do", {{"marrowby:todos", "[" + todoRow + "]"}},
       R"({"todos":[{"id":"legacy-todo-0","title":"Read","color":"#315fbc","legacyColor":"blue","icon":"⭐",
           "legacyIcon":"star","completed":true,"done":true}]})",
       ""},
      {"to-do icons and colours",
       {{"marrowby:todos", R"([{"title":"a","icon":"🎯","color":"teal","done":null,"completed":true},
                               {"title":"b","icon":"rocket","id":9},{"title":" c ","icon":"school","done":false}])"}},
       R"({"todos":[{"id":"legacy-todo-0","title":"a","icon":"🎯","legacyIcon":"🎯","color":"teal",
           "legacyColor":"teal","done":null,"completed":true},
           {"id":"9","title":"b","icon":"✓","legacyIcon":"rocket","done":false},
           {"id":"legacy-todo-2","title":" c ","icon":"📚","legacyIcon":"school","done":false}]})",
       ""},
      {"no to-dos", {{"marrowby:todos", "[]"}}, R"({"todos":[]})", ""},
      {"to-dos as an object", {{"marrowby:todos", "{}"}}, "",
       "The saved to-dos has an unexpected format; migration was not applied."},
      {"to-dos null", {{"marrowby:todos", "null"}}, "", kNotJson},
      {"a blank title", {{"marrowby:todos", R"([{"title":"  \n "}])"}}, "",
       "A saved to-do has no title; migration was not applied."},
      {"a title that is not text", {{"marrowby:todos", R"([{"title":5}])"}}, "",
       "A saved to-do has no title; migration was not applied."},
      {"identifiers 5 and \"5\"", {{"marrowby:todos", R"([{"title":"a","id":5},{"title":"b","id":"5"}])"}}, "",
       "Saved to-do identifiers conflict; migration was not applied."},
      {"a generated identifier taken", {{"marrowby:todos", R"([{"title":"a","id":"legacy-todo-1"},{"title":"b"}])"}},
       "", "Saved to-do identifiers conflict; migration was not applied."},
      {"to-dos over 16 MiB", {{"marrowby:todos", "[" + std::string(16777216, ' ') + "]"}}, "",
       "The saved to-dos are too large."},
      {"schedule over 16 MiB", {{"marrowby:schedule", "{" + std::string(16777216, ' ') + "}"}}, "",
       "The saved marrowby:schedule has an unexpected format; migration was not applied."},
      {"schedule refusal comes before the to-dos'",
       {{"marrowby:schedule", "[]"}, {"marrowby:todos", "{}"}}, "",
       "The saved marrowby:schedule has an unexpected format; migration was not applied."},
  };
  // The checks use EXPECT, not ASSERT, so a failing row does not hide the results of the later
  // ones.
  for (const Case& c : cases) {
    // Declared inside the loop so that no row can pass on entries or notes left by the one before.
    LegacyImport result;
    // Checked for successes too: errorOf gives "" when nothing is thrown, so an unexpected refusal
    // shows its sentence here.
    EXPECT_EQ(errorOf([&] { result = transform(c.values); }), c.error) << c.name;
    // A refused row has no entries to compare, and parsing its empty text would itself throw.
    if (!c.error.empty()) continue;
    // Compared as parsed values, so line breaks and spacing in the table do not matter, but an
    // extra or missing member at any depth does.
    EXPECT_EQ(result.entries, Json::parse(c.entries)) << c.name;
    // The note depends on the entry being there, not on what it holds: a schedule with nothing but
    // a syncedAt still brings it.
    const bool school = c.values.count("marrowby:schedule") || c.values.count("marrowby:progress");
    // The empty list matters as much as the note: settings, VPN and to-do rows must give no notes
    // at all.
    EXPECT_EQ(result.notes, school ? std::vector<std::string>{kSchoolNote} : std::vector<std::string>{}) << c.name;
  }
}

// The input has to pass the parser and fail afterwards; the different sentence shows which of the
// two stages refused it.
TEST(LegacyMigration, RefusesAResultNestedTooDeepToStore) {
  // Parsed at the reader's depth limit, the course sits deeper in the result.
  std::string deep = std::string(509, '[') + std::string(509, ']');
  // Object, list and course add three levels to the 509 brackets, 512 in all. In the result the
  // course sits under entries, snapshot and courses, one level more, which makes 513.
  const std::string schedule = R"({"courses":[{"deep":)" + deep + "}]}";
  EXPECT_EQ(errorOf([&] { transform({{"marrowby:schedule", schedule}}); }),
            "The migrated cache could not be represented safely.");
}

// Tests both sides of the limit with the same text: 100001 rows are refused and 100000 are
// accepted.
TEST(LegacyMigration, RefusesListsOfMoreThanAHundredThousandRows) {
  std::string rows = "[";
  // The loop includes 100000 itself and so writes 100001 rows. The first has no comma before it,
  // which keeps the list valid JSON.
  for (int i = 0; i <= 100000; ++i) rows += i ? ",{}" : "{}";
  rows += "]";
  // Too many rows gives the same sentence as a value that is not a list.
  EXPECT_EQ(errorOf([&] { transform({{"marrowby:progress", R"({"attendanceEvents":)" + rows + "}"}}); }),
            "The saved attendance events has an unexpected format; migration was not applied.");
  // Removes the characters at 1 to 3, the first row and its comma, so that "[{},{}" becomes "[{}"
  // and the text still parses.
  rows.erase(1, 3);  // one row fewer
  // Called without errorOf, so a refusal would fail the test as an exception. Empty rows are kept,
  // one output row for each.
  EXPECT_EQ(transform({{"marrowby:progress", R"({"attendanceEvents":)" + rows + "}"}})
                .entries["snapshot"]["attendance"]
                .size(),
            100000u);
}

}  // namespace
}  // namespace mb::legacy
