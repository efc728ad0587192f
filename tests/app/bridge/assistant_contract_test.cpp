// The assistant's page contract: a question from the page's arguments and
// the status as the page reads it.
#include <gtest/gtest.h>

#include <limits>

#include "app/bridge/assistant_contract.h"

namespace mb {
namespace {

using assistant::AssistantQuestion;

// The reader separates wrong types from odd values. A negative count or an empty text is passed on
// as sent, while a number for `system` or a text for `maxTokens` becomes nullopt without an error.
TEST(AssistantContract, HandsOnWhatThePageSentWithoutJudgingIt) {
  // Whole numbers outside the 64-bit range are clamped to these ends: 1e30 gives kMax and -1e30
  // gives kMin. 5.0 counts as the whole number 5, but 2.5 is dropped.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* args;
    std::optional<std::string> system, user;
    std::optional<std::int64_t> maxTokens;
  } cases[] = {
      {R"({"system":"s","user":"u","maxTokens":5})", "s", "u", 5},
      {R"({"system":"","user":"","maxTokens":-7})", "", "", -7},
      {R"({"user":"u","maxTokens":5.0})", std::nullopt, "u", 5},
      {R"({"system":1,"user":null,"maxTokens":2.5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"maxTokens":"50"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"maxTokens":true})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"maxTokens":1e30})", std::nullopt, std::nullopt, kMax},
      {R"({"maxTokens":-1e30})", std::nullopt, std::nullopt, kMin},
      {R"({"maxTokens":18446744073709551615})", std::nullopt, std::nullopt, kMax},
      {R"([1,2])", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Arguments that are not an object, such as [1,2] or null, must also yield an empty question.
    const AssistantQuestion q = bridge::assistantQuestion(Json::parse(c.args));
    EXPECT_EQ(q.system, c.system) << c.args;
    EXPECT_EQ(q.user, c.user) << c.args;
    EXPECT_EQ(q.maxTokens, c.maxTokens) << c.args;
  }
}

// Comparing the dumped text pins the key names, the phase's spelling and the number formats
// together, so a renamed or added key fails.
TEST(AssistantContract, WritesTheStatusWithItsSixKeys) {
  const Json json = bridge::assistantStatusJson({true, "", assistant::Phase::downloading, 41.5, "", 1117});
  EXPECT_EQ(json.dump(),
            R"({"eligible":true,"message":"","percent":41.5,"phase":"downloading","reason":"","sizeMB":1117})");
  EXPECT_EQ(bridge::assistantAnswerJson("Paris."), Json({{"text", "Paris."}}));
}

}  // namespace
}  // namespace mb
