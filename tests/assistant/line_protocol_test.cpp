// The parts of the line protocol that read outside bytes: request lines,
// the answer's UTF-8 repair and trimming, and the splitting of both streams.
#include <gtest/gtest.h>

#include "assistant/line_protocol.h"

namespace mb::assistant {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// A cut sequence whose bytes were valid so far becomes one U+FFFD, so E2 82 gives one. A byte that
// cannot follow its lead ends the sequence at once: after E0 the next byte must be at least A0, so
// E0 80 AF falls apart into three. The same holds for ED, which allows at most 9F next, and for
// F4, which allows at most 8F.
TEST(LineProtocol, RepairsEachMaximalSubpartOnce) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"well-formed text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a cut three-byte character", "x\xE2\x82", "x" + kFffd},
      {"a cut four-byte character", "\xF0\x9F\x98", kFffd},
      {"a stray continuation byte", "\x80" "a", kFffd + "a"},
      {"two stray continuation bytes", "\x80\xBF", kFffd + kFffd},
      {"a cut sequence before ASCII", "\xE2\x82" "a", kFffd + "a"},
      {"a cut sequence before a lead byte", "\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
      {"an overlong two-byte form", "\xC0\xAF", kFffd + kFffd},
      {"an overlong three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"bytes never used", "\xF5\xFF", kFffd + kFffd},
      {"U+FFFD itself stays", kFffd, kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.in), c.out) << c.name;
}

// The repair comes first, so a cut character at the end is already U+FFFD when the trimming
// starts. That is not white space, and it shields the blank before it: "Hi " plus E2 82 keeps its
// space. U+200B stays because Unicode does not count it as white space.
TEST(LineProtocol, TrimsUnicodeWhiteSpaceAfterTheRepair) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII blanks and line breaks", " \t\r\n\v\fHi there \n", "Hi there"},
      {"next line, no-break and ideographic spaces", "\xC2\x85\xC2\xA0\xE3\x80\x80Hi\xE2\x80\xA8\xE2\x80\xAF", "Hi"},
      {"a zero-width space is kept", "\xE2\x80\x8BHi\xE2\x80\x8B", "\xE2\x80\x8BHi\xE2\x80\x8B"},
      {"only white space", " \n\xE2\x80\x82", ""},
      {"a cut character at the end is kept as U+FFFD", "Hi \xE2\x82", "Hi " + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(answerText(c.in), c.out) << c.name;
}

// A missing or non-numeric maxTokens gives 120, and numbers are clamped to 1..200, even those far
// outside any integer type such as 1e300. Both strings must be present, though they may be empty;
// unknown keys are ignored. Broken JSON and invalid UTF-8 refuse the whole line.
TEST(LineProtocol, ReadsRequestLines) {
  const struct {
    const char* line;
    std::optional<int> maxTokens;  // nullopt: refused
  } cases[] = {
      {R"({"system":"s","user":"u"})", 120},
      {R"({"user":"u","system":""})", 120},
      {R"({"system":"s","user":"u","maxTokens":7})", 7},
      {R"({"system":"s","user":"u","maxTokens":1e300})", 200},
      {R"({"system":"s","user":"u","maxTokens":-1e300})", 1},
      {R"({"system":"s","user":"u","maxTokens":18446744073709551615})", 200},
      {R"({"system":"s","user":"u","maxTokens":false})", 120},
      {R"({"system":"s","user":"u","extra":[1,2]})", 120},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {R"({"system":null,"user":"u"})", std::nullopt},
      {R"({"system":"s"})", std::nullopt},
      {R"({"system":"s","user":"u")", std::nullopt},
      {"{\"system\":\"s\",\"user\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<WorkerRequest> request = parseWorkerRequest(c.line);
    // An assertion rather than an expectation: the row's maxTokens may be dereferenced below only
    // when both sides agree that there is a value.
    ASSERT_EQ(request.has_value(), c.maxTokens.has_value()) << c.line;
    if (request) {
      EXPECT_EQ(request->maxTokens, *c.maxTokens) << c.line;
    }
  }
  // A round trip through the writer and the parser, with the characters that need care in JSON: a
  // slash, quotes, a line feed and a non-ASCII letter. The line feed must be escaped, or it would
  // end the request line early.
  const std::optional<WorkerRequest> request = parseWorkerRequest(requestLine("a/b \"c\"", "\n\xC3\xA9", 5));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->system, "a/b \"c\"");
  EXPECT_EQ(request->user, "\n\xC3\xA9");
  EXPECT_EQ(request->maxTokens, 5);
}

// Feeds the chunks as a stream would deliver them and drains the reader after each one, since a
// chunk can complete several lines or none. What is left without a line feed comes out of finish()
// at the end.
std::vector<std::string> readAll(const std::vector<std::string>& chunks) {
  RequestReader reader;
  std::vector<std::string> lines;
  for (const std::string& chunk : chunks) {
    reader.feed(chunk);
    while (auto line = reader.next()) lines.push_back(*line);
  }
  if (auto last = reader.finish()) lines.push_back(*last);
  return lines;
}

TEST(LineProtocol, SplitsRequestLines) {
  using Lines = std::vector<std::string>;
  // One byte over the limit. The table sends it once in two pieces and once as an unfinished last
  // line; both times a single empty line takes its place, and the line after it is still read.
  // parseWorkerRequest refuses an empty line, as the table above shows.
  const std::string huge(RequestReader::kMaxRequestLine + 1, 'x');
  const std::string fits(RequestReader::kMaxRequestLine, 'y');
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {"LF and CRLF", {"a\nb\r\nc\n"}, {"a", "b", "c"}},
      {"a line across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"a last line without LF", {"a\nb"}, {"a", "b"}},
      {"empty lines count", {"\n\n"}, {"", ""}},
      {"nothing", {}, {}},
      {"a line of the limit is kept", {fits, "\nz\n"}, {fits, "z"}},
      {"an oversized line becomes one empty line", {huge.substr(0, 70000), huge.substr(70000), "\nz\n"}, {"", "z"}},
      {"an oversized last line", {huge}, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.chunks), c.lines) << c.name;
}

TEST(LineProtocol, SplitsRepliesWithinTheBufferLimit) {
  ReplyReader reader;
  std::vector<Json> replies;
  // The array, the text that is not JSON and the blank line yield no reply and do not stop the
  // reader. The object cut inside its key waits in the buffer until the next append completes it.
  ASSERT_TRUE(reader.append("{\"text\":\"a\"}\n[1]\nnot json\n\r\n{\"te", replies));
  ASSERT_TRUE(reader.append("xt\":\"b\"}\r\n", replies));
  EXPECT_EQ(replies, (std::vector<Json>{{{"text", "a"}}, {{"text", "b"}}}));

  // Exactly the limit is still split; one byte more stops, line feeds or not.
  const std::string line = "{\"text\":\"" + std::string(ReplyReader::kMaxBuffer - 12, 'x') + "\"}";
  // The JSON around the x's takes 9 + 2 bytes and the line feed one more, which is why 12 is
  // subtracted above.
  ASSERT_EQ(line.size() + 1, ReplyReader::kMaxBuffer);
  ReplyReader atLimit;
  replies.clear();
  EXPECT_TRUE(atLimit.append(line.substr(0, 1000), replies));
  // The limit counts what is buffered across calls: 1000 bytes from the first append plus the rest
  // make exactly kMaxBuffer.
  EXPECT_TRUE(atLimit.append(line.substr(1000) + "\n", replies));
  EXPECT_EQ(replies.size(), 1u);
  ReplyReader over;
  EXPECT_FALSE(over.append(line + "\n\n", replies));
}

}  // namespace
}  // namespace mb::assistant
