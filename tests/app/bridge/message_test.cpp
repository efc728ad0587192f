/*
 * Checks how page messages become requests and how answers become script text. acceptMessage gets
 * a parsed body and the set of ids in flight, and yields a request or nothing; these tests fill
 * that set by hand. Replies and events are compared as whole script strings, so key order and
 * escaping are part of what is checked. A value that cannot be written as JSON splits the two
 * outputs: a reply turns into an error under the same id, an event yields nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "app/bridge/message.h"
#include "base/core/app_error.h"

namespace mb::bridge {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Arrays nested deeper than JSON may be written.
Json tooDeep() {
  // The innermost array is empty and each round wraps it once, so 600 rounds give 601 levels. The
  // move hands the nest on instead of copying it in every round.
  Json deep = Json::array();
  for (int i = 0; i < 600; ++i) deep = Json::array({std::move(deep)});
  return deep;
}

TEST(BridgeMessage, AcceptsOnlyWellFormedRequests) {
  // Names of 99 and 100 bytes stand on either side of the length limit.
  const std::string method99(99, 'm');
  const std::string method100(100, 'm');
  // A method of 33 three-byte characters is 99 bytes; one more is 102.
  std::string wide99;
  // With one "x" added this is 34 characters but 100 bytes, and it is refused, so the limit counts
  // bytes and not characters.
  for (int i = 0; i < 33; ++i) wide99 += "\xE4\xBD\xA0";
  // Each row is tried against an empty in-flight set, so a refusal can come only from the body
  // itself, not from a duplicate or the limit.
  struct Case {
    Json body;
    bool accepted;
    const char* why;
  } cases[] = {
      {parse(R"({"id":1,"method":"app.state"})"), true, "number id"},
      {parse(R"({"id":"a","method":"app.state","args":{"x":1}})"), true, "text id"},
      {parse(R"({"id":true,"method":"app.state"})"), true, "a Boolean counts as a number"},
      {parse(R"({"id":2.5,"method":""})"), true, "an empty method passes"},
      {Json{{"id", 1}, {"method", method99}}, true, "99 bytes"},
      {Json{{"id", 1}, {"method", wide99}}, true, "99 bytes of wide characters"},
      {Json{{"id", 1}, {"method", method100}}, false, "100 bytes"},
      {Json{{"id", 1}, {"method", wide99 + "x"}}, false, "100 bytes of wide characters"},
      {parse(R"({"id":{},"method":"app.state"})"), false, "object id"},
      {parse(R"({"id":[1],"method":"app.state"})"), false, "array id"},
      {parse(R"({"id":null,"method":"app.state"})"), false, "null id"},
      {parse(R"({"method":"app.state"})"), false, "missing id"},
      {parse(R"({"id":1,"method":5})"), false, "number method"},
      {parse(R"({"id":1})"), false, "missing method"},
      {parse(R"([1,"app.state"])"), false, "array body"},
      {parse(R"("text")"), false, "text body"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptMessage(c.body, {}).has_value(), c.accepted) << c.why;
  }
}

// The page's engine writes a lone surrogate as an escape; each is read as
// U+FFFD.
TEST(BridgeMessage, ReadsLoneSurrogatesOfThePageAsReplacementCharacters) {
  // The value holds a lone high surrogate directly before a valid pair. Only the first escape may
  // be replaced: taking the next one along with it would break the pair that has to become
  // U+1F600. The key is repaired as well as the value.
  EXPECT_EQ(parsePageJson(R"({"k\udc00":"a\ud800\ud83d\ude00"})"), Json({{"k\uFFFD", "a\uFFFD\U0001F600"}}));
  EXPECT_EQ(parsePageJson(R"("\ud800")"), Json("\uFFFD")) << "a bare value, as an id is read";
  // Repair covers surrogates only; an unterminated string still throws.
  EXPECT_THROW(parsePageJson(R"({"t":"\ud800)"), JsonSyntaxError);
}

// A message whose body cannot be read is answered when its id could start
// a request now.
TEST(BridgeMessage, AnswersAnUnreadableMessageByAnIdThatCouldStart) {
  std::set<std::string> pending{"7"};
  // The result is the id's text form, not the id as sent: true comes back as "1".
  EXPECT_EQ(acceptUnreadable(Json("x"), pending), "x");
  EXPECT_EQ(acceptUnreadable(Json(true), pending), "1");
  EXPECT_FALSE(acceptUnreadable(Json("7"), pending)) << "in flight";
  EXPECT_FALSE(acceptUnreadable(Json::object(), pending)) << "not an id";
  // The bound is the set's size, not i, because "7" already takes one place. The set ends at
  // exactly kMaxPending, and "x" is not in it, so the refusal below is due to the limit.
  for (int i = 0; pending.size() < kMaxPending; ++i) pending.insert("p" + std::to_string(i));
  EXPECT_FALSE(acceptUnreadable(Json("x"), pending)) << "the in-flight limit";
  // The reply is built from the id as the page sent it, not from its text form.
  EXPECT_EQ(failureReply(Json("x"), kUnreadableRequest),
            R"(window.nativeReply({"error":"The request could not be read.","id":"x"}))");
}

TEST(BridgeMessage, ArgsThatAreNotAnObjectBecomeEmpty) {
  for (const char* body : {R"({"id":1,"method":"m","args":[1,2]})", R"({"id":1,"method":"m","args":"x"})",
                           R"({"id":1,"method":"m","args":null})", R"({"id":1,"method":"m"})"}) {
    // Args of a wrong type do not refuse the request; they are replaced by an empty object.
    auto request = acceptMessage(parse(body), {});
    ASSERT_TRUE(request) << body;
    EXPECT_EQ(request->args, Json::object()) << body;
  }
  auto request = acceptMessage(parse(R"({"id":1,"method":"m","args":{"a":[1]}})"), {});
  EXPECT_EQ(request->args, parse(R"({"a":[1]})"));
}

TEST(BridgeMessage, IdsShareOneTextForm) {
  // The text form is what in-flight ids are compared by, so 7 and "7" are the same id. An empty
  // string has a text form too, which is why presence is asserted apart from content.
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {
      {"7", "7"},     {R"("7")", "7"}, {"true", "1"},       {"false", "0"}, {"-3", "-3"},
      {"2.5", "2.5"}, {"1e+21", "1e+21"}, {R"("a b")", "a b"}, {R"("")", ""},
  };
  for (const Case& c : cases) {
    auto text = idTextForm(Json::parse(c.id));
    ASSERT_TRUE(text) << c.id;
    EXPECT_EQ(*text, c.text) << c.id;
  }
  // These have no text form, matching the ids acceptMessage refuses.
  EXPECT_FALSE(idTextForm(Json::object()));
  EXPECT_FALSE(idTextForm(Json::array()));
  EXPECT_FALSE(idTextForm(Json()));
}

TEST(BridgeMessage, DropsAnIdAlreadyInFlightInAnyOfItsForms) {
  // The number 7 and the text "7" both meet "7", and true meets "1"; 8 meets neither and passes.
  std::set<std::string> pending{"7", "1"};
  EXPECT_FALSE(acceptMessage(parse(R"({"id":7,"method":"m"})"), pending));
  EXPECT_FALSE(acceptMessage(parse(R"({"id":"7","method":"m"})"), pending));
  EXPECT_FALSE(acceptMessage(parse(R"({"id":true,"method":"m"})"), pending));
  EXPECT_TRUE(acceptMessage(parse(R"({"id":8,"method":"m"})"), pending));
}

TEST(BridgeMessage, DropsTheRequestAfterTheSixtyFourthInFlight) {
  std::set<std::string> pending;
  // Fills p0 to p62, leaving one place. acceptMessage does not add the id it accepts, so "new" can
  // be tried three times and the test inserts p63 itself.
  for (int i = 0; i < 63; ++i) pending.insert("p" + std::to_string(i));
  EXPECT_TRUE(acceptMessage(parse(R"({"id":"new","method":"m"})"), pending)) << "the 64th";
  pending.insert("p63");
  EXPECT_FALSE(acceptMessage(parse(R"({"id":"new","method":"m"})"), pending)) << "the 65th";
  pending.erase("p0");
  EXPECT_TRUE(acceptMessage(parse(R"({"id":"new","method":"m"})"), pending)) << "after one reply";
}

TEST(BridgeMessage, WritesRepliesAndEventsWithSortedKeysAndBareSlashes) {
  // Sorted keys put "error" before "id" and "id" before "result".
  EXPECT_EQ(successReply(Json(3), Json{{"ok", true}}), R"(window.nativeReply({"id":3,"result":{"ok":true}}))");
  EXPECT_EQ(failureReply(Json("a"), "No."), R"(window.nativeReply({"error":"No.","id":"a"}))");
  EXPECT_EQ(successReply(Json(true), Json::object()), R"(window.nativeReply({"id":true,"result":{}}))");
  EXPECT_EQ(eventScript("notice", Json{{"url", "https://a/b"}}),
            R"(window.nativeEvent({"name":"notice","value":{"url":"https://a/b"}}))");
  // U+2028 stays as its three raw bytes instead of becoming an escape.
  EXPECT_EQ(eventScript("t", Json("\xE2\x80\xA8")), "window.nativeEvent({\"name\":\"t\",\"value\":\"\xE2\x80\xA8\"})");
}

TEST(BridgeMessage, AnswersEveryRequestEvenWhenItsReplyIsNotJson) {
  // A failure naming a file whose name is not UTF-8, as the app describes it.
  const std::string fileFailure =
      describe(std::make_exception_ptr(FileError(EACCES, "/nonexistent/r\xE9sum\xE9.txt")));
  // Pins that the sentence still holds the raw E9 bytes, so the replacement seen below is the work
  // of failureReply.
  ASSERT_EQ(fileFailure, "Permission denied: /nonexistent/r\xE9sum\xE9.txt.");
  // A bad result is dropped whole for a fixed error, while a bad error sentence is kept and only
  // its invalid bytes become U+FFFD: the single C3 after "No" gives one such character.
  struct Case {
    const char* why;
    std::optional<std::string> script;
    std::string expected;
  } cases[] = {
      {"a result that is not a number", successReply(Json(1), Json(std::nan(""))),
       R"(window.nativeReply({"error":"Invalid JSON data.","id":1}))"},
      {"a result holding bytes that are not UTF-8", successReply(Json("a"), Json{{"path", "\xFF"}}),
       R"(window.nativeReply({"error":"Invalid JSON data.","id":"a"}))"},
      {"a result nested too deep", successReply(Json(2), tooDeep()),
       R"(window.nativeReply({"error":"Invalid JSON data.","id":2}))"},
      {"a file name's bytes in the sentence", failureReply(Json(3), fileFailure),
       "window.nativeReply({\"error\":\"Permission denied: /nonexistent/r\uFFFDsum\uFFFD.txt.\",\"id\":3})"},
      {"a sentence cut inside a character", failureReply(Json(4), "No\xC3"),
       "window.nativeReply({\"error\":\"No\uFFFD\",\"id\":4})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.script) << c.why;
    EXPECT_EQ(*c.script, c.expected) << c.why;
  }
}

TEST(BridgeMessage, SendsNoEventThatIsNotJson) {
  // No request waits for an event, so nothing is sent in its place. The three values fail for
  // different reasons: a number JSON lacks, invalid UTF-8 and too much nesting.
  EXPECT_FALSE(eventScript("state", Json{{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(eventScript("t", Json("\xFF")));
  EXPECT_FALSE(eventScript("deep", tooDeep()));
}

}  // namespace
}  // namespace mb::bridge
