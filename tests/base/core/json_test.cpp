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
