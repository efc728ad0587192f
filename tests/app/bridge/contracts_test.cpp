// The page's arguments read into their typed forms: each contract as a table
// of arguments against the value it gives or the sentence it refuses with.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge/core_contract.h"
#include "app/bridge/page_events.h"
#include "app/bridge/school_contract.h"
#include "app/bridge/services_contract.h"
#include "base/core/app_error.h"
#include "school/school_rules.h"

namespace mb::bridge {
namespace {

// The contract's answer as text: its value, or "refused: <sentence>".
std::string outcome(const std::function<std::string()>& read) {
  // Only AppError becomes text. Any other exception leaves this function and fails the test, so a
  // crash in a reader cannot pass for a refusal.
  try {
    return read();
  } catch (const AppError& e) {
    return "refused: " + e.message();
  }
}

// `expected` is compared with the whole of outcome()'s text, so a refusal row must carry the
// "refused: " prefix and the exact sentence.
struct Row {
  Json args;
  std::string expected;
};

// `read` is called inside outcome(), so a throw becomes a comparable value. EXPECT_EQ lets the
// remaining rows run after a failure, and the message names the contract and arguments.
void expectRows(const char* contract, const std::vector<Row>& rows, const std::function<std::string(const Json&)>& read) {
  for (const Row& row : rows) {
    EXPECT_EQ(outcome([&] { return read(row.args); }), row.expected) << contract << " " << row.args;
  }
}

// The match is exact: "EN" is refused like an unknown language, and a number or a missing key gets
// the same sentence.
TEST(CoreContract, LanguageIsOneOfTheThreeAsWritten) {
  expectRows("language",
             {{{{"language", "system"}}, "system"},
              {{{"language", "en"}}, "en"},
              {{{"language", "zh"}}, "zh"},
              {{{"language", "EN"}}, "refused: Choose an available language."},
              {{{"language", "fr"}}, "refused: Choose an available language."},
              {{{"language", 1}}, "refused: Choose an available language."},
              {Json::object(), "refused: Choose an available language."}},
             [](const Json& args) { return languageArgument(args); });
}

Json todo(std::string title, std::string id) { return Json{{"title", std::move(title)}, {"id", std::move(id)}}; }

// Builds texts of a known cluster count for the limit rows.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limits count clusters, not bytes or code points: 2000 for a title and 256 for an id. Rows
// stand at the limit and one past it, using clusters of several code points so that a different
// way of counting would fail.
TEST(CoreContract, ToDosAreCheckedAgainstTheirLimitsInCharacters) {
  // One copy takes 4 + 3 + 4 + 3 + 4 = 18 bytes, so the accepted title of 2000 copies is 36000
  // bytes long.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  Json many = Json::array();
  // The extra `done` key shows that an accepted list comes back with fields the check does not
  // require.
  for (int i = 0; i < 5000; ++i) many.push_back(Json{{"title", "t"}, {"id", std::to_string(i)}, {"done", i % 2 == 0}});
  // A copy, because `many` itself must stay at 5000 items for the accepted row.
  Json tooMany = many;
  tooMany.push_back(todo("t", "x"));
  struct Case {
    Json items;  // null: missing
    const char* error;  // nullptr: accepted as given
    const char* why;
  } cases[] = {
      {Json::array(), nullptr, "an empty list"},
      {Json::array({todo(repeat(family, 2000), repeat("\xE4\xBD\xA0", 256))}), nullptr, "exactly at both limits"},
      {many, nullptr, "five thousand items"},
      {tooMany, "Invalid to-do list.", "one item more"},
      {Json::array({todo(repeat(family, 2001), "a")}), "Invalid task.", "a title one cluster too long"},
      {Json::array({todo("t", repeat("e\xCC\x81", 257))}), "Invalid task.", "an id one cluster too long"},
      {Json::array({Json{{"title", "t"}, {"id", 5}}}), "Invalid task.", "a number id"},
      {Json::array({Json{{"id", "a"}}}), "Invalid task.", "no title"},
      {Json::array({todo("a", "1"), 5}), "Invalid to-do list.", "an item that is not an object"},
      {Json::array({Json{{"title", 1}, {"id", "a"}}, 5}), "Invalid to-do list.", "the list is checked before the items"},
      {Json{{"a", 1}}, "Invalid to-do list.", "an object"},
      {Json(), "Invalid to-do list.", "missing"},
  };
  // A null `items` leaves the key out, which is how the "missing" row differs from one that sends
  // a wrong type.
  for (const Case& c : cases) {
    Json args = Json::object();
    if (!c.items.is_null()) args["items"] = c.items;
    if (c.error == nullptr) {
      // Accepted lists are compared as JSON, so any change to an item would show.
      EXPECT_EQ(todoItems(args), c.items) << c.why;
    } else {
      // The dump merely gives the lambda the text result outcome() expects; a refusal throws
      // before reaching it.
      EXPECT_EQ(outcome([&] { return todoItems(args).dump(); }), std::string("refused: ") + c.error) << c.why;
    }
  }
}

// Accepted links come back exactly as written. The scheme must be lower-case http or https, and an
// "@" with an empty user name before it is refused like a real one.
TEST(CoreContract, OnlyWebLinksWithoutCredentialsOpen) {
  const std::string refused = "refused: This link is not allowed.";
  expectRows("link",
             {{{{"url", "https://example.org/"}}, "https://example.org/"},
              {{{"url", "http://example.org/x?y#z"}}, "http://example.org/x?y#z"},
              {{{"url", "HTTPS://example.org/"}}, refused},
              {{{"url", "Http://example.org/"}}, refused},
              {{{"url", "mailto:a@example.org"}}, refused},
              {{{"url", "file:///etc/passwd"}}, refused},
              {{{"url", "https://user@example.org/"}}, refused},
              {{{"url", "https://@example.org/"}}, refused},
              {{{"url", "https://u:p@example.org/"}}, refused},
              {{{"url", "https://exa mple.org/"}}, refused},
              {{{"url", "javascript:alert(1)"}}, refused},
              {{{"url", ""}}, refused},
              {{{"url", 5}}, refused},
              {Json::object(), refused}},
             [](const Json& args) { return linkArgument(args); });
}

// This reader never refuses: a wrong type, null and a missing key all give "", so a caller cannot
// tell them apart from an empty text.
TEST(CoreContract, ATextArgumentOfAnotherTypeIsEmpty) {
  expectRows("text",
             {{{{"id", "c1"}}, "c1"},
              {{{"id", 5}}, ""},
              {{{"id", false}}, ""},
              {{{"id", nullptr}}, ""},
              {Json::object(), ""}},
             [](const Json& args) { return textArgument(args, "id"); });
}

// One missing or non-text field refuses the whole sign-in with a single sentence. The values are
// not judged here, as the bare "s" for an address shows.
TEST(SchoolContract, SignInArgumentsMustBeTexts) {
  const std::string refused = std::string("refused: ") + school::kInvalidInput;
  expectRows("sign-in",
             {{{{"baseURL", "s"}, {"username", "ann"}, {"password", "p w"}}, "s|ann|p w"},
              {Json::object(), refused},
              {{{"baseURL", "s"}, {"username", "ann"}, {"password", 5}}, refused},
              {{{"baseURL", "s"}, {"username", "ann"}}, refused},
              {{{"baseURL", nullptr}, {"username", "a"}, {"password", "p"}}, refused}},
             [](const Json& args) {
               // Joining with "|" shows each field in its own place, so swapped fields would fail;
               // the space in the password must survive.
               school::SignIn s = signInArguments(args);
               return s.baseUrl + "|" + s.username + "|" + s.password;
             });
}

// The patch carries just the settings it knows: `language` is sent in the first row and absent
// from its result. Booleans are strict, so 1 and "yes" are refused. An empty `tunedTime` is
// accepted, whereas a number is not.
TEST(ServicesContract, SettingsAreStrictBooleansAndTexts) {
  expectRows("settings",
             {{{{"channel", "beta"}, {"reminders", true}, {"language", "en"}}, R"({"channel":"beta","reminders":true})"},
              {{{"accent", "#00677A"}, {"tunedTime", ""}}, R"({"accent":"#00677A","tunedTime":""})"},
              {{{"reminders", "yes"}}, "refused: Invalid reminders setting."},
              {{{"autostart", 1}}, "refused: Invalid autostart setting."},
              {{{"tuningEnabled", nullptr}}, "refused: Invalid tuningEnabled setting."},
              {{{"appearance", 5}}, "refused: Invalid appearance setting."},
              {{{"accent", false}}, "refused: Invalid appearance setting."},
              {{{"tunedTime", 0}}, "refused: Choose a valid display time."},
              {{{"channel", false}}, "refused: Invalid update channel."},
              // An unknown accent colour is refused first, before the Booleans.
              {{{"accent", "#123456"}, {"reminders", "yes"}}, "refused: Choose an available accent color."},
              {{{"accent", "#00677a"}, {"reminders", "yes"}}, "refused: Invalid reminders setting."}},
             [](const Json& args) { return settingsPatch(args).toJson().dump(); });
}

// This step checks types alone: three empty texts pass and give "||". Judging the content is left
// to checkTranslationRequest, which uses the same sentence for an empty text.
TEST(ServicesContract, ATranslationNeedsThreeTexts) {
  const std::string refused = std::string("refused: ") + services::kEnterTextAndLanguage;
  expectRows("translation",
             {{{{"text", "x"}, {"from", "en"}, {"to", "de"}}, "x|en|de"},
              {{{"text", ""}, {"from", ""}, {"to", ""}}, "||"},
              {{{"text", "x"}, {"from", "en"}}, refused},
              {{{"text", 5}, {"from", "en"}, {"to", "de"}}, refused}},
             [](const Json& args) {
               services::TranslationRequest r = translationRequest(args);
               return r.text + "|" + r.from + "|" + r.to;
             });
}

// The events and the shapes they carry, as the page's table routes them.
TEST(PageEvents, EachSenderWritesItsEventsShape) {
  // Records each event's name and value in the order sent, in place of a page.
  struct Sink final : EventSink {
    void send(PageEvent event, const Json& value) override {
      sent.emplace_back(std::string(pageEventName(event)), value);
    }
    std::vector<std::pair<std::string, Json>> sent;
  } sink;
  // The calls below and the `expected` list must stay in the same order, since the two vectors are
  // compared element by element.
  PageEvents events(sink);
  events.state(Json{{"version", "2.0.0"}});
  events.notification("Reminders are off.");
  events.todos(Json::array({todo("a", "1")}));
  events.snapshot(Json::object());
  // The event is named "forum" on the page although the method is forumMessage; its plain text is
  // wrapped as {"message": ...}, as for a notification.
  events.forumMessage("Opened as a guest.");
  events.noticeChanged(services::Notice{"42", "T", "C", "info"});
  const std::vector<std::pair<std::string, Json>> expected = {
      {"state", {{"version", "2.0.0"}}},
      {"notification", {{"message", "Reminders are off."}}},
      {"todos", Json::array({todo("a", "1")})},
      {"snapshot", Json::object()},
      {"forum", {{"message", "Opened as a guest."}}},
      {"notice", {{"id", "42"}, {"title", "T"}, {"content", "C"}, {"type", "info"}}},
  };
  EXPECT_EQ(sink.sent, expected);
}

// The names of the page's `pageEvents` table: its members at the table's
// first indent ("  name: ..."), read from the page's source.
std::vector<std::string> pageEventNames() {
  // The path is joined at compile time from the source directory macro. If the file cannot be
  // opened the loop never runs, and the empty result is caught by the test's assertion.
  std::ifstream file(MB_SOURCE_DIR "/resources/web/ui/main.js");
  std::vector<std::string> names;
  bool inTable = false;
  for (std::string line; std::getline(file, line);) {
    // The opening and closing lines are matched whole, so reformatting them in the script would
    // leave the table unfound or read past its end.
    if (line == "const pageEvents = {") {
      inTable = true;
    } else if (inTable && line == "};") {
      // Stops at the table's own end; later objects in the script are not read.
      break;
    } else if (inTable && line.size() > 2 && line.starts_with("  ") && line[2] != ' ') {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) names.push_back(line.substr(2, colon - 2));
    }
  }
  return names;
}

TEST(PageEvents, ThePageRoutesEveryEventTheAppSends) {
  // Copied into a vector of its own so it can be sorted for the comparison.
  std::vector<std::string> native(PageEvents::names().begin(), PageEvents::names().end());
  std::vector<std::string> page = pageEventNames();
  // Stops the test with a clear reason when the table was not found, instead of reporting every
  // name as a difference.
  ASSERT_FALSE(page.empty()) << "no pageEvents table in resources/web/ui/main.js";
  std::sort(native.begin(), native.end());
  std::sort(page.begin(), page.end());
  // Both lists are sorted because their order does not matter. Equality works in both directions:
  // an event the page does not route fails, and so does a route for an event the app does not
  // name.
  EXPECT_EQ(page, native);
}

}  // namespace
}  // namespace mb::bridge
