// The user services' pure rules: settings checks, translation's chunks,
// references and replies, reminder planning, the notice file, the forum
// policy and the campus directory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/core/unicode.h"
#include "services/campus_rules.h"
#include "services/forum_rules.h"
#include "services/notice.h"
#include "services/reminder_rules.h"
#include "services/settings_rules.h"
#include "services/translation_rules.h"
#include "tests/support/error_of.h"

namespace mb::services {
namespace {

using test::errorOf;

// Dereferences the parse result unchecked, so the text must be a valid time with a zone.
SystemTime at(const char* text) { return *parseInternetDateTime(text); }

// ---- settings ----

TEST(SettingsRules, AccentColoursAndDisplayTimes) {
  struct Case {
    SettingsPatch patch;
    std::string error;
    std::optional<std::string> accent;  // after the check
  };
  // A leading "#" marks a colour, which must be a known one and is turned into its name; "#" alone
  // is refused the same way. Other text passes unchanged. A display time needs the "T" and a zone,
  // while an empty one is accepted.
  const Case cases[] = {
      {{.accent = "#B9363E"}, "", "red"},
      {{.accent = "#00677A"}, "", "default"},
      {{.accent = "#123456"}, kUnknownAccentColour, std::nullopt},
      {{.accent = "#"}, kUnknownAccentColour, std::nullopt},
      {{.accent = "red"}, "", "red"},
      {{.accent = "Red"}, "", "Red"},  // the store refuses it later
      {{.tunedTime = "2025-09-08T07:55:00Z"}, "", std::nullopt},
      {{.tunedTime = "2025-09-08T07:55:00.250+08:00"}, "", std::nullopt},
      {{.tunedTime = ""}, "", std::nullopt},
      {{.tunedTime = "2025-09-08 07:55"}, kInvalidDisplayTime, std::nullopt},
      {{.tunedTime = "07:55"}, kInvalidDisplayTime, std::nullopt},
      {{.tunedTime = "2025-09-08T07:55:00"}, kInvalidDisplayTime, std::nullopt},
  };
  for (const Case& c : cases) {
    SettingsPatch checked;
    EXPECT_EQ(errorOf([&] { checked = checkedPatch(c.patch); }), c.error) << c.patch.toJson();
    // After an error, checked is still the empty patch, so its accent says nothing.
    if (c.error.empty()) {
      EXPECT_EQ(checked.accent, c.accent) << c.patch.toJson();
    }
  }
}

// The patch names appearance and tunedTime. Appearance returns to the snapshot's "system", and
// tunedTime disappears because the snapshot had none. The identifiers and the channel changed
// outside the patch, so their current values stay.
TEST(SettingsRules, RollbackPutsBackOnlyThePatchKeys) {
  const Json snapshot = {{"appearance", "system"}, {"accent", "red"}, {"reminderIDs", Json::array()}};
  const Json current = {{"appearance", "dark"},
                        {"accent", "red"},
                        {"tunedTime", "x"},
                        {"reminderIDs", {"a"}},
                        {"channel", "beta"}};
  SettingsPatch patch{.appearance = "dark", .tunedTime = "x"};
  EXPECT_EQ(rolledBack(current, snapshot, patch),
            (Json{{"appearance", "system"}, {"accent", "red"}, {"reminderIDs", {"a"}}, {"channel", "beta"}}));
  // Reading drops the text "yes" given for reminders and the language key, so only the appearance
  // is written out again.
  EXPECT_EQ(Settings::from(Json{{"appearance", "dark"}, {"reminders", "yes"}, {"language", "en"}}).toJson(),
            (Json{{"appearance", "dark"}}));
  // A null pointer stands for no stored accent and gives the default colour.
  EXPECT_EQ(accentColour(nullptr), "#00677a");
  const Json pink = "pink";
  EXPECT_EQ(accentColour(&pink), "#b43d82");
}

// ---- translation ----

TEST(TranslationRules, RequestChecks) {
  struct Case {
    TranslationRequest request;
    std::string error;
  };
  // Three emoji of 4 bytes and two joiners of 3 make the 18 bytes.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
  // Its 2223 characters are far below the 10000 that pass, so only a limit on bytes can refuse
  // this text.
  std::string big;
  for (int i = 0; i < 2223; ++i) big += family;  // 2223 characters, 40014 bytes
  const std::string enterText = "Enter text and choose a target language.";
  const std::string chooseLanguages = "Choose different, supported source and target languages.";
  // Text of nothing but white space counts as empty. "auto" is accepted as a source but not as a
  // target, and codes are case-sensitive. Source and target are compared as given: "zh-Hans" to
  // "zh-CN" passes, although providerLanguage turns the first into the second.
  const Case cases[] = {
      {{" \n\t ", "en", "de"}, enterText},
      {{"", "en", "de"}, enterText},
      {{"  hi  ", "en", "de"}, ""},
      {{std::string(10000, 'a'), "en", "de"}, ""},
      {{std::string(10001, 'a'), "en", "de"}, enterText},
      {{big, "en", "de"}, enterText},
      {{"hi", "auto", "en"}, ""},
      {{"hi", "en", "auto"}, chooseLanguages},
      {{"hi", "en", "en"}, chooseLanguages},
      {{"hi", "zh-Hans", "zh-CN"}, ""},
      {{"hi", "xx", "en"}, chooseLanguages},
      {{"hi", "EN", "de"}, chooseLanguages},
  };
  for (const Case& c : cases) {
    // The trace shows just 20 bytes, because some of the texts are over ten thousand long.
    EXPECT_EQ(errorOf([&] { checkTranslationRequest(c.request); }), c.error) << c.request.text.substr(0, 20);
  }
  EXPECT_EQ(providerLanguage("zh-Hans"), "zh-CN");
  EXPECT_EQ(providerLanguage("zh-Hant"), "zh-TW");
  EXPECT_EQ(providerLanguage("fr"), "fr");
}

TEST(TranslationRules, ChunksCutAfterWhiteSpaceOnlyPastHalf) {
  struct Case {
    std::string text;
    std::size_t maximum;
    std::vector<std::string> chunks;
  };
  // Without white space the cut falls at the maximum, so 1000 bytes give 450, 450 and 100. White
  // space stays at the end of the chunk before it, so joining the chunks gives back the text.
  // Empty text gives no chunk.
  const Case cases[] = {
      {std::string(1000, 'a'), 450, {std::string(450, 'a'), std::string(450, 'a'), std::string(100, 'a')}},
      {"", 10, {}},
      {"aaaa bbbbbb", 8, {"aaaa ", "bbbbbb"}},      // 4 bytes precede the blank: at least half of 8
      {"aaa bbbbbbb", 8, {"aaa bbbb", "bbb"}},      // only 3 precede it: the whole chunk goes
      {"aa bb cc dd ee", 6, {"aa bb ", "cc dd ", "ee"}},
      {"abcdef\n\nxyz", 8, {"abcdef\n\n", "xyz"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8Chunks(c.text, c.maximum), c.chunks) << c.text << " / " << c.maximum;
  }
  // A maximum of zero could never take a character, so it is refused even before the text matters.
  EXPECT_EQ(errorOf([] { utf8Chunks("abc", 0); }), "Invalid translation chunk size.");
  // The emoji takes 4 bytes and the maximum is 3: the call fails rather than cut inside a
  // character.
  EXPECT_EQ(errorOf([] { utf8Chunks("\U0001F600", 3); }), "A text character is too large to translate.");
  // CR LF is one character.
  EXPECT_EQ(errorOf([] { utf8Chunks("\r\nab", 1); }), "A text character is too large to translate.");
  // A rest after the cut that cannot take the next character goes out too.
  EXPECT_EQ(utf8Chunks("abcd x\U0001F44D\U0001F3FD", 8),
            (std::vector<std::string>{"abcd ", "x", "\U0001F44D\U0001F3FD"}));
}

// Every emoji sequence of Unicode's test file stays whole in every chunk.
TEST(TranslationRules, ChunksNeverSplitAnEmojiSequence) {
  std::ifstream file("/usr/share/unicode/emoji/emoji-test.txt");
  // A missing data file fails the test instead of letting it pass without checking anything.
  ASSERT_TRUE(file) << "unicode-data is missing";
  std::string line;
  std::string text;
  std::vector<std::string> sequences;
  while (std::getline(file, line)) {
    const std::size_t hash = line.find("# ");
    // Skips comments and the entries marked "minimally-qualified" or "unqualified", neither of
    // which contains "fully-qualified".
    if (line.empty() || line[0] == '#' || line.find("fully-qualified") == std::string::npos) continue;
    // The emoji stands between "# " and the next blank, so it starts two bytes after the hash, and
    // the length is the distance to that blank.
    std::string emoji = line.substr(hash + 2, line.find(' ', hash + 2) - hash - 2);
    // A sequence that graphemeCount sees as several characters may rightly be cut between them, so
    // it cannot serve here.
    if (graphemeCount(emoji) != 1) continue;
    sequences.push_back(emoji);
    // A blank after every seventh sequence gives both kinds of cut: after white space, and inside
    // an unbroken run.
    text += emoji + (sequences.size() % 7 == 0 ? " " : "");
  }
  // Guards against a change in the file's format that would leave the loops below with little or
  // nothing to check.
  ASSERT_GT(sequences.size(), 3000u);
  // No maximum may be smaller than the longest sequence, or utf8Chunks would throw. A kiss between
  // two people with skin tones already takes 35 bytes.
  for (std::size_t maximum : {35u, 64u, 450u}) {
    std::vector<std::string> chunks = utf8Chunks(text, maximum);
    std::string joined;
    for (const std::string& chunk : chunks) {
      EXPECT_LE(chunk.size(), maximum);
      joined += chunk;
      // A chunk holds whole sequences: its characters are whole clusters.
      EXPECT_EQ(graphemeCount(chunk), graphemeCount(joined) - graphemeCount(joined.substr(0, joined.size() - chunk.size())));
    }
    // Nothing is lost, added or reordered, the blanks at the cuts included.
    EXPECT_EQ(joined, text);
    EXPECT_EQ(graphemeCount(joined), graphemeCount(text));
  }
}

TEST(TranslationRules, CharacterReferences) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Names are case-sensitive and unknown ones such as "&copy;" stay as written. Hexadecimal needs
  // a small "x". Surrogates and values above U+10FFFF stay too: 1114112 is 0x110000, one too many.
  // A reference without its semicolon is plain text, and in "&&amp;;" the first "&" is kept and
  // decoding starts again at the second.
  const Case cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"it&#39;s &#x27;ok&#x27;", "it's 'ok'"},
      {"a&nbsp;b", "a b"},
      {"&copy; &AMP; &lt;&gt;&quot;&apos;", "&copy; &AMP; <>\"'"},
      {"&#X41; &#x41; &#65;", "&#X41; A A"},
      {"&#xD800; &#1114112; &#x110000;", "&#xD800; &#1114112; &#x110000;"},
      {"&#x1F600;", "\U0001F600"},
      {"&#x123456789; &#123456789;", "&#x123456789; &#123456789;"},
      {"&a; &abcdefghi; &amp &;", "&a; &abcdefghi; &amp &;"},
      {"&&amp;;", "&&;"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCharacterReferences(c.in), c.out) << c.in;
  // Kept out of the table because its columns are C strings, which would end at the zero byte; the
  // explicit length of 1 keeps it.
  EXPECT_EQ(decodeCharacterReferences("&#0;"), std::string("\0", 1));
}

TEST(TranslationRules, ProviderReplies) {
  // The text is the first element of each segment, joined in order, and the language is the third
  // element of the reply.
  Translation t = parsePrimaryReply(R"([[["Hallo ","Hello ",null,null,10],["Welt","world",null,null,10]],null,"en"])");
  EXPECT_EQ(t, (Translation{"Hallo Welt", "en", "Google Translate"}));
  // Segments that are empty or start with a number are passed over, and a missing language reads
  // as an empty string.
  EXPECT_EQ(parsePrimaryReply(R"([[["x"],[],[5]]])"), (Translation{"x", "", "Google Translate"}));
  // A null segment refuses the whole reply, even after a good one. A reply whose joined text is
  // empty is refused as well.
  for (const char* bad : {R"([[["x"],null]])", R"([[[""]],null,"en"])", R"([])", R"({})", R"([null])", R"([[5]])"}) {
    EXPECT_EQ(errorOf([&] { parsePrimaryReply(bad); }), "No translation was returned.") << bad;
  }
  // Only the presence of an error is checked, not its wording.
  EXPECT_NE(errorOf([] { parsePrimaryReply("not json"); }), "");
  // A segment cut inside a character reads with U+FFFD for the lone half.
  EXPECT_EQ(parsePrimaryReply(R"([[["Hallo \ud83d"],["Welt"]],null,"de"])"),
            (Translation{"Hallo \uFFFDWelt", "de", "Google Translate"}));

  FallbackPiece p = parseFallbackReply(
      R"({"responseData":{"translatedText":"Tom &amp; Jerry","detectedLanguage":"en"},"quotaFinished":false,"responseStatus":200})");
  EXPECT_EQ(p.text, "Tom & Jerry");
  EXPECT_EQ(p.detectedLanguage, "en");
  // Only a quotaFinished of true refuses the reply, so the text "yes" passes. The status is
  // compared as a number: 200.0 passes, while the text "200" is refused below.
  EXPECT_EQ(parseFallbackReply(R"({"responseData":{"translatedText":"x"},"quotaFinished":"yes","responseStatus":200.0})").text, "x");
  EXPECT_EQ(parseFallbackReply(R"({"responseData":{"translatedText":"x\udc00"},"responseStatus":200})").text, "x\uFFFD");
  for (const char* bad : {R"({"responseData":{"translatedText":"x"},"quotaFinished":true,"responseStatus":200})",
                          R"({"responseData":{"translatedText":"x"},"responseStatus":403})",
                          R"({"responseData":{"translatedText":"x"},"responseStatus":"200"})",
                          R"({"responseData":{"translatedText":""},"responseStatus":200})",
                          R"({"responseData":[],"responseStatus":200})"}) {
    EXPECT_EQ(errorOf([&] { parseFallbackReply(bad); }), "The fallback translation provider is unavailable.") << bad;
  }
  // The white space around the text is set apart, so it can be put back around the translated
  // core.
  ChunkParts parts = splitChunk("  \n hello world \t");
  EXPECT_EQ(parts.leading, "  \n ");
  EXPECT_EQ(parts.core, "hello world");
  EXPECT_EQ(parts.trailing, " \t");
  // White space with no text after it all goes into the leading part.
  EXPECT_EQ(splitChunk(" \n").leading, " \n");
}

// ---- reminders ----

TEST(ReminderRules, IdentifiersAndStartSeconds) {
  // The hash becomes part of identifiers that are stored between runs, so these values must stay
  // as they are. It is written without leading zeros: "aa" gives 15 digits, not 16. The last row
  // has the form a reminder uses, identifier, start seconds and title, and comes back in the plan
  // test.
  const std::pair<const char*, const char*> hashes[] = {{"", "cbf29ce484222325"},
                                                        {"abc", "e71fa2190541574b"},
                                                        {"aa", "89c4307b54596b7"},
                                                        {"a", "af63dc4c8601ec8c"},
                                                        {"foobar", "85944171f73967e8"},
                                                        {"math-1|1757314500.0|Mathematics", "e36854232a24f494"}};
  for (const auto& [text, hash] : hashes) EXPECT_EQ(stableHash(text), hash) << text;
  // The start is turned into UTC seconds, so 14:55 at +08:00 is the same as 06:55Z. The fraction
  // has at least one digit and no padding: ".0", ".25", ".123".
  EXPECT_EQ(startSecondsText(at("2025-09-08T14:55:00+08:00")), "1757314500.0");
  EXPECT_EQ(startSecondsText(at("2025-09-08T14:55:00.25+08:00")), "1757314500.25");
  EXPECT_EQ(startSecondsText(at("2025-09-08T14:55:00.123+08:00")), "1757314500.123");
  EXPECT_EQ(startSecondsText(at("1970-01-01T00:00:00Z")), "0.0");
}

TEST(ReminderRules, PlanKeepsUpcomingClassesInFiringOrder) {
  const SystemTime now = at("2025-09-08T06:00:00Z");
  auto startIn = [&](int seconds) {
    return formatInternetDateTime(now + std::chrono::seconds(seconds));
  };
  // The list is out of time order and mixes valid classes with unusable ones. A class 302 seconds
  // away is kept, as its reminder is due in two seconds; at 301 seconds only one second is left
  // and it is dropped.
  std::vector<Json> items = {
      {{"id", "math-1"}, {"title", "Mathematics"}, {"start", "2025-09-08T14:55:00+08:00"}, {"room", "B201"},
       {"teacher", "Teacher 4"}},
      {{"id", 42}, {"name", "Art"}, {"start", startIn(302)}, {"teacher", "Teacher 4"}},
      {{"title", "Gone"}, {"start", startIn(301)}},
      {{"title", ""}, {"start", startIn(400)}, {"room", ""}},
      {{"title", 5}, {"start", startIn(400)}, {"room", "R1"}},
      {{"title", "No zone"}, {"start", "2025-09-08T14:55:00"}},
      {{"title", "Blank"}, {"start", "2025-09-08 14:55:00Z"}},
      {{"title", "Mathematics"}, {"id", "math-1"}, {"start", "2025-09-08T06:55:00.000Z"}},
  };
  std::vector<ReminderEntry> plan = plannedReminders(items, now);
  // Of eight items three go: "Gone" is too close, "No zone" has no zone, and "Blank" has a blank
  // where the "T" belongs.
  ASSERT_EQ(plan.size(), 5u);
  // The item has no title, so its name is used instead.
  EXPECT_EQ(plan[0].title, "Art starts in 5 minutes");
  EXPECT_EQ(plan[0].body, "Teacher 4");
  // The number 42 is written as text before hashing, so a numeric identifier works like a textual
  // one.
  EXPECT_EQ(plan[0].id, "marrowby.class." + stableHash("42|" + startSecondsText(now + std::chrono::seconds(302)) + "|Art"));
  EXPECT_EQ(plan[1].title, " starts in 5 minutes");  // an empty title keeps the blank
  EXPECT_EQ(plan[1].body, "");
  // A title that is not text is replaced by "Class", unlike the empty title above. Both classes
  // start at 400 seconds and keep their order in the schedule.
  EXPECT_EQ(plan[2].title, "Class starts in 5 minutes");
  EXPECT_EQ(plan[2].body, "Room: R1");
  // The same hash as for "math-1|1757314500.0|Mathematics" above.
  EXPECT_EQ(plan[3].id, "marrowby.class.e36854232a24f494");
  EXPECT_EQ(plan[3].body, "Room: B201 \u00b7 Teacher 4");
  EXPECT_EQ(plan[4].id, plan[3].id);  // the same class twice: the same identifier
  // Five minutes before the start at 06:55Z.
  EXPECT_EQ(plan[3].fireAt, at("2025-09-08T06:50:00Z"));

  // 70 classes: the 64 earliest; equal times keep the schedule's order.
  std::vector<Json> many;
  // Counting down puts the latest classes first, and i / 2 gives neighbours the same start: 1 and
  // 0 both start at 1000 seconds, with C1 listed before C0.
  for (int i = 69; i >= 0; --i) many.push_back({{"title", "C" + std::to_string(i)}, {"start", startIn(1000 + (i / 2) * 60)}});
  plan = plannedReminders(many, now);
  ASSERT_EQ(plan.size(), kMaxReminders);
  EXPECT_EQ(plan[0].title, "C1 starts in 5 minutes");
  EXPECT_EQ(plan[1].title, "C0 starts in 5 minutes");
  // The 64 places hold 32 pairs. The last pair is 63 and 62, in that order, so C62 comes last and
  // 64 to 69 are left out.
  EXPECT_EQ(plan[63].title, "C62 starts in 5 minutes");
}

// ---- notice ----

TEST(NoticeRules, FieldsAndLimits) {
  // Writes the type key only when one is given, so a missing type and a wrong one can be told
  // apart.
  auto file = [](Json id, Json title, Json content, std::optional<Json> type = std::nullopt) {
    Json f = {{"id", id}, {"title", title}, {"content", content}};
    if (type) f["type"] = *type;
    return f.dump();
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string bytes;
    std::optional<Notice> notice;
  };
  // The identifier may be text or a whole number, so 42.0 reads as "42", but it must not be empty;
  // title and content may be. An unknown or non-text type falls back to "info". The limits for
  // identifier and title count characters: 128 families pass at 2304 bytes, 129 do not.
  const Case cases[] = {
      {file(42, "T", "C"), Notice{"42", "T", "C", "info"}},
      {file(42.0, "T", "C", "error"), Notice{"42", "T", "C", "error"}},
      {file("n1", "", "", "loud"), Notice{"n1", "", "", "info"}},
      {file("n1", "T", "C", 3), Notice{"n1", "T", "C", "info"}},
      {file("", "T", "C"), std::nullopt},
      {file(true, "T", "C"), std::nullopt},
      {file("n", 5, "C"), std::nullopt},
      {file("n", "T", Json()), std::nullopt},
      {file(repeat(family, 128), repeat(family, 256), repeat(family, 2000)),
       Notice{repeat(family, 128), repeat(family, 256), repeat(family, 2000), "info"}},
      {file(repeat(family, 129), "T", "C"), std::nullopt},
      {file("n", repeat(family, 257), "C"), std::nullopt},
      {file("n", "T", repeat("a", 20001)), std::nullopt},
      {"[1,2]", std::nullopt},
      {"not json", std::nullopt},
      // A title and text cut inside a character by the server's tools.
      {R"({"id":"n","title":"T\ud83d","content":"\udc00C"})", Notice{"n", "T\uFFFD", "\uFFFDC", "info"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseNotice(c.bytes), c.notice) << c.bytes.substr(0, 60);
  // The file's byte limit: exactly 65536 passes, one more is refused.
  std::string padded = file("n", "T", "");
  // The blanks go in before the closing brace, so the JSON stays valid and only its size changes.
  padded.insert(padded.size() - 1, std::string(kNoticeMaxBytes - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kNoticeMaxBytes);
  EXPECT_TRUE(parseNotice(padded));
  padded.insert(padded.size() - 1, " ");
  // The extra blank is still valid JSON, so the size alone causes the refusal.
  EXPECT_FALSE(parseNotice(padded));
}

// ---- forum ----

const ForumPolicy kPolicy("forum.test", "forum.xn--fiqs8s");

// The policy's first host is the forum's own origin. The second is approved as well but does not
// count as the same origin.
TEST(ForumRules, ApprovedAddresses) {
  struct Case {
    const char* url;
    bool approved;
    bool sameOrigin;
  };
  // Scheme and host ignore case, and port 443 equals no port, being the default for https. Another
  // port, plain http or a user name in the address is enough to refuse it.
  const Case cases[] = {
      {"https://forum.test/t/1", true, true},      {"https://FORUM.TEST/", true, true},
      {"HTTPS://forum.test/", true, true},         {"http://forum.test/", false, false},
      {"https://forum.test:443/", true, true},     {"https://forum.test:8443/", false, false},
      {"https://u@forum.test/", false, false},     {"https://u:p@forum.test/", false, false},
      {"https://forum.xn--fiqs8s/", true, false},  {"https://other.test/", false, false},
      {"https:///x", false, false},                {"mailto:a@forum.test", false, false},
  };
  for (const Case& c : cases) {
    std::optional<Url> url = parseUrl(c.url);
    EXPECT_EQ(kPolicy.approved(c.url), c.approved) << c.url;
    // An address that does not parse has no origin, so it counts as a different one.
    EXPECT_EQ(url && kPolicy.sameOrigin(*url), c.sameOrigin) << c.url;
  }
  EXPECT_EQ(kPolicy.entry("light"), "https://forum.test/?embed=marrowby&theme=light");
}

TEST(ForumRules, SignInAddressChecks) {
  // One token at the longest accepted length and one a single character beyond it.
  const std::string token8192(8192, 't');
  const std::string token8193(8193, 't');
  struct Case {
    std::string url;
    bool accepted;
  };
  // Token and next must both be present, the token once and not empty; their order is free and
  // further parameters may follow. A fragment is refused even when empty. Next must be a path on
  // the forum, also after a second decoding: "%2F%252Fevil.test" reads as "/%2Fevil.test", and
  // decoding again would give "//evil.test", another host.
  const Case cases[] = {
      {"https://forum.test/sso/consume?token=abc&next=/", true},
      {"https://forum.test/sso/consume?next=%2Ft%2F1&token=abc&x=1", true},
      {"https://forum.test/sso/consume?token=" + token8192 + "&next=/", true},
      {"https://forum.test/sso/consume?token=" + token8193 + "&next=/", false},
      {"https://forum.xn--fiqs8s/sso/consume?token=abc&next=/", false},
      {"https://forum.test/sso/consume/?token=abc&next=/", false},
      {"https://forum.test/sso/consume?token=abc&next=/#", false},
      {"https://forum.test/sso/consume?token=abc&next=/#x", false},
      {"https://forum.test/sso/consume?token=a&token=b&next=/", false},
      {"https://forum.test/sso/consume?token=&next=/", false},
      {"https://forum.test/sso/consume?token&next=/", false},
      {"https://forum.test/sso/consume?token=abc", false},
      {"https://forum.test/sso/consume?token=abc&next", false},
      {"https://forum.test/sso/consume?token=abc&next=//evil.test/", false},
      {"https://forum.test/sso/consume?token=abc&next=/a%5Cb", false},
      {"https://forum.test/sso/consume?token=abc&next=/a%0Ab", false},
      {"https://forum.test/sso/consume?token=abc&next=/a%E2%80%8Bb", false},  // a format character
      {"https://forum.test/sso/consume?token=abc&next=%2F%252Fevil.test", false},
      {"https://forum.test/sso/consume?token=abc&next=/%255Cx", false},
      {"https://forum.test/sso/consume?token=abc&next=t", false},
      {"https://forum.test/sso/consume?token=abc&next=/a b", false},
      {"https://forum.test/sso/consume?token=abc&next=/../../x", true},  // resolves on the origin
      {"http://forum.test/sso/consume?token=abc&next=/", false},
      {"https://forum.test:444/sso/consume?token=abc&next=/", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    // An accepted address must come back unchanged. For a refused one the call throws before the
    // inner comparison, and the message is compared instead.
    EXPECT_EQ(errorOf([&] { EXPECT_EQ(kPolicy.consumptionURL(c.url), c.url); }),
              c.accepted ? "" : kInvalidSignInAddress)
        << c.url.substr(0, 90);
  }
}

TEST(ForumRules, NavigationDecisions) {
  struct Case {
    const char* url;
    bool newWindow;
    bool userClick;
    NavigationDecision expected;
  };
  // The expected values are allow, loadHere and openInBrowser, in that order. An approved page
  // asked for in a new window loads in the present one. Other addresses go to the browser after a
  // click or a new-window request, unless they carry a token, a user name or a scheme other than
  // http and https.
  const Case cases[] = {
      {"https://forum.test/t/1", false, false, {true, false, false}},
      {"https://forum.xn--fiqs8s/t/1", false, true, {true, false, false}},
      {"https://forum.test/t/1", true, true, {false, true, false}},
      {"https://other.test/page", true, false, {false, false, true}},
      {"https://other.test/page", false, true, {false, false, true}},
      {"https://other.test/frame", false, false, {false, false, false}},  // an iframe's own load
      {"https://other.test/p?token=abc", true, true, {false, false, false}},
      {"http://other.test/p", true, false, {false, false, true}},
      {"mailto:someone@other.test", true, true, {false, false, false}},
      {"https://u:p@other.test/", true, true, {false, false, false}},
      {"", true, true, {false, false, false}},
  };
  for (const Case& c : cases) {
    NavigationDecision d = decideNavigation(kPolicy, c.url, c.newWindow, c.userClick);
    EXPECT_EQ(d.allow, c.expected.allow) << c.url;
    EXPECT_EQ(d.loadHere, c.expected.loadHere) << c.url;
    EXPECT_EQ(d.openInBrowser, c.expected.openInBrowser) << c.url;
  }
}

TEST(ForumRules, ForwardedCookiesAndBody) {
  const std::int64_t now = 1757300000;
  // An expiry of 0 is a session cookie and does not count as expired. Five of the nine are
  // dropped: one for its path "/guardian", one for having expired a second ago, one for its empty
  // value, one for its sibling host and "lastHref" for its name.
  std::vector<HttpCookie> jar = {
      {"portal.test", false, "/", true, true, 0, "JSESSIONID", "S1"},
      {".portal.test", true, "/", true, false, 0, "psaid", "P1"},
      {"portal.test", false, "/guardian", false, false, 0, "uiStateCookie", "closed"},
      {"portal.test", false, "/", false, false, now - 1, "current_locale", "old"},
      {"portal.test", false, "/", false, false, now + 60, "sl-session", "L1"},
      {"portal.test", false, "/", false, false, 0, "current_locale", ""},
      {"sibling.test", false, "/", false, false, 0, "psaid", "other"},
      {".test", true, "/", false, false, 0, "uiStateCookie", "parent"},
      {"portal.test", false, "/", false, false, 0, "lastHref", "home"},
  };
  std::vector<HttpCookie> kept = forwardedCookies(jar, "https://portal.test", now);
  std::vector<std::string> names;
  for (const HttpCookie& c : kept) names.push_back(c.name + "=" + c.value);
  // The jar's order is kept, and a cookie set for the parent domain ".test" also applies to the
  // school's host.
  EXPECT_EQ(names, (std::vector<std::string>{"JSESSIONID=S1", "psaid=P1", "sl-session=L1", "uiStateCookie=parent"}));
  // The domain goes out as the jar holds it, with its leading dot where there is one.
  EXPECT_EQ(signOnBody({kept[0], kept[1]}, "dark", "https://portal.test"),
            R"({"cookies":[{"domain":"portal.test","name":"JSESSIONID","value":"S1"},)"
            R"({"domain":".portal.test","name":"psaid","value":"P1"}],"next":"/?embed=marrowby&theme=dark",)"
            R"("schoolUrl":"https://portal.test"})");

  // Neither of these two can be forwarded, one for its path and one for its name, and an empty
  // selection is reported as an expired session.
  EXPECT_EQ(errorOf([&] { forwardedCookies({jar[2], jar[8]}, "https://portal.test", now); }),
            "The school session has expired.");
  // The school address must be https with a host. This is reported with its own message, although
  // the jar holds usable cookies.
  for (const char* school : {"http://portal.test", "portal.test", "https://", ""}) {
    EXPECT_EQ(errorOf([&] { forwardedCookies(jar, school, now); }), "A current school session is needed.") << school;
  }
  // Further keys in the reply are ignored, while a missing url and one that is not text give the
  // same error.
  EXPECT_EQ(signOnReplyUrl(R"({"url":"https://forum.test/sso/consume?token=a&next=/","x":1})"),
            "https://forum.test/sso/consume?token=a&next=/");
  EXPECT_EQ(errorOf([] { signOnReplyUrl("{}"); }), "The forum returned no sign-in address.");
  EXPECT_EQ(errorOf([] { signOnReplyUrl(R"({"url":5})"); }), "The forum returned no sign-in address.");
}

// ---- campus ----

TEST(CampusRules, BuildingNumbers) {
  // Three or four digits name a room, and the first digit is the building: 5218 gives 5. One or
  // two digits are the building itself. A number before a dash, short or long, or after "building"
  // or "bldg" in any case counts too. 12 is accepted but 0 and 13 are not, and a single plus sign
  // is allowed while a minus is not.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"5218", 5},         {"1201", 1},        {"12-201", 12},     {"12 \u2013 201", 12}, {"Building12", 12},
      {"bldg. 7", 7},      {"BLDG 7", 7},      {"7", 7},           {"12", 12},            {"+7", 7},
      {"13", std::nullopt}, {"99", std::nullopt}, {"999", 9},     {"123456", std::nullopt},
      {"building 13", std::nullopt}, {"Room 5218", std::nullopt}, {"", std::nullopt}, {"  \n", std::nullopt},
      {"Building 5-101", 5}, {"0", std::nullopt}, {"-7", std::nullopt}, {"+-7", std::nullopt},
      {"  5218  ", 5},     {"building 1\u2014a", 1},
  };
  for (const auto& [room, number] : cases) EXPECT_EQ(buildingNumber(room), number) << room;
}

TEST(CampusRules, LookupAnswers) {
  // The building number is passed in beside the room text, so the lookup can be checked apart from
  // the inference above.
  EXPECT_EQ(campusLookup("5218", 5),
            (CampusLookup{5, "Brindlecourt \u00b7 Teaching & dining", "Brindlecourt teaching building and Dining Hall 1.",
                          "Building 5: Brindlecourt \u00b7 Teaching & dining."}));
  CampusLookup none = campusLookup("", std::nullopt);
  EXPECT_EQ(none.building, std::nullopt);
  EXPECT_EQ(none.name, "Campus building directory");
  EXPECT_EQ(none.message, "Campus building directory opened.");
  // The room text decides the message when there is no number: empty text simply opens the
  // directory, other text gets an explanation.
  EXPECT_EQ(campusLookup("gym", std::nullopt).message,
            "No building could be inferred from that room. The campus directory is open; use a room such as 5218 "
            "or an explicit building such as 12-201.");
}

// The page against a copy written from the page's pieces by a separate
// script (tests/services/campus_page.py), byte for byte. The note under the
// heading is also checked against its fixed wording here, so that a rewrite
// of the page and of its copies together still fails. The page is English
// whatever the interface language, so there is one note.
TEST(CampusRules, PageMatchesTheGoldenFiles) {
  const std::string note =
      "<h1>Your campus, building by building.</h1><p>Find a numbered building and its facilities. This original "
      "schematic is a building directory. Card positions do not represent geographic coordinates, and no classroom "
      "position or walking route is inferred.</p></header>";
  struct Case {
    const char* golden;
    const char* theme;
    const char* accent;
    std::optional<int> selected;
  };
  const Case cases[] = {{"campus-dark-pink-5.html", "dark", "#b43d82", 5},
                        {"campus-light-none.html", "light", "#00677a", std::nullopt}};
  for (const Case& c : cases) {
    // Opened as binary, so the bytes are compared as stored.
    std::ifstream in(std::string(MB_SOURCE_DIR) + "/tests/services/golden/" + c.golden, std::ios::binary);
    ASSERT_TRUE(in) << c.golden;
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(expected.find(note), std::string::npos) << c.golden;
    const std::string page = campusPage(c.theme, c.accent, c.selected);
    EXPECT_NE(page.find(note), std::string::npos) << c.golden;
    EXPECT_EQ(page, expected) << c.golden;
  }
  // With building 5 selected, exactly one card on the whole page may be marked active; without a
  // selection there is none.
  const std::string page = campusPage("dark", "#b43d82", 5);
  std::size_t active = 0;
  for (std::size_t at = page.find("building active"); at != std::string::npos; at = page.find("building active", at + 1)) {
    ++active;
  }
  EXPECT_EQ(active, 1u);
  EXPECT_NE(page.find("id='building-5'"), std::string::npos);
  EXPECT_EQ(campusPage("light", "#00677a", std::nullopt).find("building active"), std::string::npos);
}

}  // namespace
}  // namespace mb::services
