// The worker's line protocol, spoken directly to the real worker process on
// synthetic models.
#include <gtest/gtest.h>

#include <sstream>

#include "assistant/line_protocol.h"
#include "model/mrm.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant {
namespace {

using test::workerProgram;

// Runs the worker program once per call with its whole input given up front, then compares the
// lines it printed, parsed as JSON, with the expected replies. The first line is the ready line or
// a load error, so the answer to request i (from 0) is replies[i + 1]. Repeating models make an
// answer's length equal the token limit in force; the tiny model serves where an answer only has
// to exist or to match the engine's own.
struct WorkerRun {
  int status = -1;
  std::vector<Json> replies;  // every line of standard output, parsed
  std::string err;
};

WorkerRun runWorker(const std::filesystem::path& model, const std::string& input) {
  mb::test::ProcessResult result =
      mb::test::runProcess({workerProgram(), "--llm-worker", model.string()}, {}, input);
  WorkerRun run{result.status, {}, result.err};
  // Json::parse throws on a line that is not JSON, so any stray text on standard output fails the
  // test.
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) run.replies.push_back(Json::parse(line));
  // Every reply line ends with a line feed.
  if (!result.out.empty()) {
    // getline also returns a last line that has no line feed, so the parsing above would not
    // notice a missing one.
    EXPECT_EQ(result.out.back(), '\n');
  }
  return run;
}

const Json kReady = {{"ready", true}};
const Json kInvalid = {{"error", "Invalid assistant request."}};

Json text(const std::string& value) { return Json{{"text", value}}; }

// The limit is pasted in as raw JSON, which lets a case send 2.5, null or a quoted number; an
// empty string leaves the key out. For example, "2.0" ends the line with ,"maxTokens":2.0}.
std::string request(const std::string& maxTokens) {
  return R"({"system":"s","user":"Hi")" + (maxTokens.empty() ? "" : ",\"maxTokens\":" + maxTokens) + "}\n";
}

class WorkerProtocol : public ::testing::Test {
 protected:
  mb::test::TempDir dir_;
};

TEST_F(WorkerProtocol, AnnouncesReadinessAndEndsWithItsInput) {
  const auto model = test::writeTinyModel(dir_ / "tiny.gguf");
  const WorkerRun run = runWorker(model, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.replies, std::vector<Json>{kReady});
  EXPECT_EQ(run.err, "");
}

TEST_F(WorkerProtocol, ReportsALoadFailureOnceWithoutReadingItsInput) {
  const WorkerRun run = runWorker(dir_ / "missing.gguf", request(""));
  // A failed load still exits with 0, so the first line, not the exit status, tells the two
  // outcomes apart.
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.replies.size(), 1u);
  char message[256] = {};
  // Loading the same missing path in this process gives the engine's own message to compare with,
  // instead of a copy of its wording.
  EXPECT_EQ(mrm_load((dir_ / "missing.gguf").c_str(), message, sizeof message), nullptr);
  EXPECT_EQ(run.replies[0], (Json{{"error", message}}));
  EXPECT_EQ(run.err, "");
}

TEST_F(WorkerProtocol, RefusesMalformedRequestsAndServesTheNextLine) {
  const auto model = test::writeRepeatingModel(dir_ / "a.gguf", "a");
  const WorkerRun run = runWorker(model,
                                  "{}\n"
                                  "\n"
                                  "[]\n"
                                  "not json\n"
                                  R"({"system":"s","user":5})" "\n"
                                  R"({"user":"u"})" "\n"
                                  R"({"system":"","user":"","maxTokens":3})" "\n");
  // Six bad lines get six errors, the blank one included, so replies keep matching requests one
  // for one. The last request is valid although both its strings are empty: they must be present
  // and be strings, not have content.
  EXPECT_EQ(run.replies, (std::vector<Json>{kReady, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid,
                                            text("aaa")}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// Each answer repeats "a" once per token, so its length is the limit used.
TEST_F(WorkerProtocol, ClampsTheAnswerLimit) {
  const auto model = test::writeRepeatingModel(dir_ / "a.gguf", "a");
  // Whole numbers are pulled into 1 to 200, and 2.0 counts as 2. A fraction, a string, null, true
  // or a missing key gives 120.
  const struct {
    const char* maxTokens;  // as written in the request, "" for none
    std::size_t length;
  } cases[] = {{"0", 1},    {"-5", 1},  {"1", 1},      {"2", 2},     {"2.0", 2},    {"199", 199},
               {"200", 200}, {"1000", 200}, {"2.5", 120}, {"\"50\"", 120}, {"null", 120}, {"true", 120},
               {"", 120}};
  std::string input;
  for (const auto& c : cases) input += request(c.maxTokens);
  const WorkerRun run = runWorker(model, input);
  // One process answers all the requests, and the extra reply is the ready line. The count must
  // hold before the loop indexes the replies.
  ASSERT_EQ(run.replies.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(run.replies[i + 1], text(std::string(cases[i].length, 'a'))) << "maxTokens " << cases[i].maxTokens;
  }
}

TEST_F(WorkerProtocol, ReadsCrlfLinesAndAFinalLineWithoutLineFeed) {
  const auto model = test::writeRepeatingModel(dir_ / "a.gguf", "a");
  const WorkerRun run = runWorker(model, R"({"system":"","user":"x","maxTokens":1})" "\r\n"
                                         R"({"system":"","user":"x","maxTokens":2})");
  // The differing limits show that both lines were answered, the second ended only by the end of
  // the input.
  EXPECT_EQ(run.replies, (std::vector<Json>{kReady, text("a"), text("aa")}));
}

TEST_F(WorkerProtocol, TrimsAndRepairsTheAnswer) {
  // 90 bytes: a stray continuation byte, 29 euro signs, then the first two
  // bytes of a euro sign that the next token completes.
  std::string cut = "\xAC";
  // These 29 signs make 87 bytes; with the stray byte before and the two after, that is 90.
  for (int i = 0; i < 29; ++i) cut += "\xE2\x82\xAC";
  cut += "\xE2\x82";
  // 183 tokens are the first to pass 16384 bytes; the last one's E2 82 is cut.
  std::string euros;
  // 182 tokens make 16380 bytes, just under the limit, and the 183rd passes it. Each of the first
  // 182 yields 30 signs, 29 of its own and one completed by the next token's leading AC; the last
  // adds 29, so 5489 in all.
  for (int i = 0; i < 30 * 182 + 29; ++i) euros += "\xE2\x82\xAC";
  const std::string fffd = "\xEF\xBF\xBD";
  // An answer trimmed to nothing is still a text reply, not an error. In the last case the stray
  // first byte and the unfinished final sign each become one U+FFFD.
  const struct {
    const char* name;
    std::filesystem::path model;
    Json reply;
  } cases[] = {
      {"white space only", test::writeRepeatingModel(dir_ / "space.gguf", " "), text("")},
      {"line feeds only", test::writeRepeatingModel(dir_ / "lf.gguf", "\n"), text("")},
      {"ends at once", test::writeRepeatingModel(dir_ / "end.gguf", "", true), text("")},
      {"cut at 16384 bytes", test::writeRepeatingModel(dir_ / "cut.gguf", cut), text(fffd + euros + fffd)},
  };
  for (const auto& c : cases) {
    // The limit of 200 tokens would allow 18000 bytes in the 90-byte case, so the byte limit is
    // what ends that answer.
    const WorkerRun run = runWorker(c.model, request("200"));
    ASSERT_EQ(run.replies.size(), 2u) << c.name;
    EXPECT_EQ(run.replies[1], c.reply) << c.name;
  }
}

TEST_F(WorkerProtocol, AnswersAsTheEngineDoesInProcess) {
  const auto model = test::writeTinyModel(dir_ / "tiny.gguf");
  char message[256] = {};
  mrm_model* loaded = mrm_load(model.c_str(), message, sizeof message);
  ASSERT_NE(loaded, nullptr) << message;
  mrm_session* session = mrm_session_new(loaded, 2048);
  std::string collected;
  // The lambda captures nothing so that it can be passed as a plain C callback; the string to fill
  // travels through the context pointer.
  auto collect = [](void* context, const char* bytes, int32_t length) {
    static_cast<std::string*>(context)->append(bytes, static_cast<std::size_t>(length));
    return 0;
  };
  ASSERT_GE(mrm_chat(session, "You answer briefly.", "Hello there", 12, collect, &collected), 0);
  // The session was made from the model, so it is freed first.
  mrm_session_free(session);
  mrm_free(loaded);

  // Two requests in one write: two replies, in order.
  const WorkerRun run = runWorker(
      model, R"({"system":"You answer briefly.","user":"Hello there","maxTokens":12})" "\n"
             R"({"system":"You answer briefly.","user":"Hello there","maxTokens":12})" "\n");
  // The engine's raw bytes go through answerText before the comparison. The second, equal reply
  // shows that the first exchange left nothing behind that changes a later answer.
  EXPECT_EQ(run.replies, (std::vector<Json>{kReady, text(answerText(collected)), text(answerText(collected))}));
}

TEST_F(WorkerProtocol, RefusesAQuestionTooLongForTheContext) {
  const auto model = test::writeTinyModel(dir_ / "tiny.gguf");
  std::string user;
  for (int i = 0; i < 1100; ++i) user += "9 ";  // over 2048 tokens
  // replyLine is used here to write a request: it puts the object on a line of its own, so the
  // short request after it is read separately.
  const WorkerRun run = runWorker(model, replyLine(Json{{"system", ""}, {"user", user}}) + request("1"));
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[1], (Json{{"error", "The question is too long for the assistant."}}));
  // The refusal does not end the worker. Only the kind of reply is checked, since the tiny model's
  // wording does not matter here.
  EXPECT_TRUE(run.replies[2].contains("text"));
}

}  // namespace
}  // namespace mb::assistant
