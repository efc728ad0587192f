#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

namespace mb {
namespace {

constexpr const char* kOversize = "The response is too large or has an unexpected format.";
constexpr const char* kSyntax = "The data couldn't be read because it isn't in the correct format.";

std::string errorOf(std::string_view bytes, std::size_t maximum) {
  try {
    jsonObject(bytes, maximum);
    return "";
  } catch (const AppError& e) {
    return e.message();
  }
}

TEST(JsonObject, SizeLimitIsCheckedBeforeParsing) {
  const std::string object = R"({"a":1})";
  EXPECT_EQ(errorOf(object, object.size()), "");
  EXPECT_EQ(errorOf(object, object.size() - 1), kOversize);
  // Not even valid JSON: the size message still wins.
  EXPECT_EQ(errorOf("{{{{{{{{", 4), kOversize);
}

TEST(JsonObject, RefusesWhatIsNotAnObject) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1,2]", kOversize},      // a top-level array
      {"{\"a\":", kSyntax},      // truncated
      {"5", kSyntax},            // a top-level scalar
      {"\"text\"", kSyntax},
      {"", kSyntax},
      {"{\"a\":1} x", kSyntax},  // trailing garbage
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text, 1000), c.error) << c.text;
}

// A selection of the JSONTestSuite parsing vectors: y_ must parse (or give
// the array message), n_ must fail.
TEST(JsonObject, AcceptsAndRefusesConformanceVectors) {
  const char* accepted[] = {
      R"({"":0})", R"({"a":[]})", R"({"a":"\u0000"})", R"({"a":"\uD834\uDD1E"})",
      R"({"a":-0})", R"({"a":1.5e-5})",
      R"( {"a" : true , "b":null} )", "{\"\xf0\x9f\x98\x80\":1}", R"({"a":"\/"})",
      R"({"a":{"a":{"a":1}}})", R"([[]])"};
  for (const char* text : accepted) {
    const std::string e = errorOf(text, 1000);
    EXPECT_TRUE(e.empty() || e == kOversize) << text << ": " << e;
  }
  const char* refused[] = {
      R"({"a":1,})", R"({'a':1})", R"({"a":01})", R"({"a":.5})", R"({"a":NaN})",
      R"({"a":Infinity})", R"({a:1})", R"({"a" 1})", R"({"a":"\x"})", R"({"a":"\u12"})",
      "{\"a\":\"\x01\"}" /* raw control character */, R"({"a":[1,]})", R"({"a":tru})",
      "{\"a\":\"\xff\"}" /* invalid UTF-8 */, R"({"a":1}})", R"(/* c */{"a":1})", R"({"a":+1})"};
  for (const char* text : refused) EXPECT_FALSE(errorOf(text, 1000).empty()) << text;
}

// The parser would stop at a NUL byte and accept whatever follows it.
TEST(JsonObject, ARawNulByteIsASyntaxError) {
  using namespace std::string_literals;
  const std::string cases[] = {"{}\0garbage"s, "{\"a\":\"\0\"}"s, "\0{}"s, "{}\0"s, "[1]\0]"s};
  for (const std::string& bytes : cases) EXPECT_EQ(errorOf(bytes, 1000), kSyntax) << bytes.size();
  EXPECT_EQ(errorOf(R"({"a":"\u0000"})", 1000), "");  // an escaped NUL is text like any other
}

TEST(JsonObject, NestingDeeperThan512IsRefused) {
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(errorOf(nested(512), 1 << 20), "");
  EXPECT_EQ(errorOf(nested(513), 1 << 20), kSyntax);
  // Deep enough to overflow a recursive writer; must fail cleanly.
  EXPECT_EQ(errorOf(nested(200000), 1 << 20), kSyntax);
}

// Another program's JSON may hold a lone surrogate as an escape (a title cut
// at a count of UTF-16 units); the pass writes each as U+FFFD, and nothing
// else of the text changes.
TEST(LoneSurrogates, AreWrittenAsReplacementCharactersKeepingTheLength) {
  struct Case {
    const char* why;
    const char* json;
    const char* rewritten;
  } cases[] = {
      {"a lone high half", R"({"t":"a\ud800"})", R"({"t":"a\ufffd"})"},
      {"a lone high half in a key", R"({"k\ud83d":1})", R"({"k\ufffd":1})"},
      {"a trailing low half", R"({"t":"z\udc00"})", R"({"t":"z\ufffd"})"},
      {"a low half then a high half", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])"},
      {"upper-case digits", R"(["\uD83D!\uDBFF"])", R"(["\ufffd!\ufffd"])"},
      {"two high halves, the second paired", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"a pair stays", R"(["\ud83d\ude00","\uD83D\uDE00"])", R"(["\ud83d\ude00","\uD83D\uDE00"])"},
      {"an escaped backslash before the letters is text", R"(["\\ud800","\\\ud800"])",
       R"(["\\ud800","\\\ufffd"])"},
      {"other escapes stay", R"(["\u00e9\n\"\u12"])", R"(["\u00e9\n\"\u12"])"},
      {"an escape cut at the end", "[\"\\ud80", "[\"\\ud80"},
      {"a high half at the very end", "[\"\\ud800", "[\"\\ufffd"},
      {"a lone backslash at the end", "[\\", "[\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceLoneSurrogates(c.json), c.rewritten) << c.why;
  }
}

// Our own files are read strictly; another program's text reads a lone half
// as U+FFFD in every reader, and is refused for everything else as before.
TEST(LoneSurrogates, OnlyTheReplacingReadingTakesThem) {
  struct Case {
    const char* json;
    bool strictReads;
    Json replaced;  // null: refused by both readings
  } cases[] = {
      {R"({"t":"Worksheet \ud83d"})", false, Json{{"t", "Worksheet \uFFFD"}}},
      {R"({"k\udc00":"a\ud800\ud83d\ude00"})", false, Json{{"k\uFFFD", "a\uFFFD\U0001F600"}}},
      {R"({"t":"\ud83d\ude00"})", true, Json{{"t", "\U0001F600"}}},
      {R"({"t":"\\ud800"})", true, Json{{"t", "\\ud800"}}},
      {R"({"t":"\ud800)", false, Json()},
      {"{\"t\":\"\xED\xA0\x80\"}", false, Json()},  // a surrogate's raw UTF-8 bytes stay invalid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.json, 1000).empty(), c.strictReads) << c.json;
    if (c.replaced.is_null()) {
      EXPECT_THROW(jsonObject(c.json, 1000, LoneSurrogates::kReplace), JsonSyntaxError) << c.json;
    } else {
      EXPECT_EQ(jsonObject(c.json, 1000, LoneSurrogates::kReplace), c.replaced) << c.json;
      EXPECT_EQ(parseJson(c.json, LoneSurrogates::kReplace), c.replaced) << c.json;
    }
  }
  EXPECT_EQ(parseJsonValue(R"("\udc00")", LoneSurrogates::kReplace), Json("\uFFFD")) << "a bare value";
}

TEST(WriteJson, SortsKeysAndLeavesSlashesBare) {
  Json value = {{"b", "x/y"}, {"a", 1}, {"B", true}, {"a1", 1.5}};
  EXPECT_EQ(writeJson(value), R"({"B":true,"a":1,"a1":1.5,"b":"x/y"})");
}

TEST(WriteJson, RefusesValuesJsonCannotHold) {
  Json deep = Json::array();
  Json* cursor = &deep;
  for (int i = 0; i < 600; ++i) cursor = &(*cursor = Json::array({Json::array()}))[0];
  const Json cases[] = {
      Json{{"n", std::nan("")}},
      Json{{"n", INFINITY}},
      Json{{"s", "\xff\xfe"}},
      Json{{"\xc3", 1}},
      Json{{"b", Json::binary({1, 2})}},
  };
  for (const Json& value : cases) {
    EXPECT_FALSE(isWritableJson(value));
    EXPECT_THROW(writeJson(value), AppError);
  }
}

TEST(WriteJson, MatchesPythonSortedCompactEncoding) {
  // Python's json.dumps(obj, sort_keys=True, separators=(",", ":"),
  // ensure_ascii=False) is the reference; both write 1.0 as "1.0".
  const Json value = Json::parse(R"({"z":[1,2.5,-3,1.0],"y":"caf\u00e9 / \"q\"","x":{"k":null,"j":false}})");
  const std::string expected =
      R"({"x":{"j":false,"k":null},"y":"café / \"q\"","z":[1,2.5,-3,1.0]})";
  EXPECT_EQ(writeJson(value), expected);
}

}  // namespace
}  // namespace mb
