// The assistant service with the model in place: questions, the worker's
// life, pause and resume where they do nothing, the login item, and the
// unsupported form. Workers are the real one or scripted fakes.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "assistant/assistant.h"
#include "assistant/worker_client.h"
#include "base/async/started.h"
#include "base/core/app_error.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant {
namespace {

using namespace std::chrono_literals;
using mb::test::runUntil;

// As long as a SHA-256 in hex, but the digest of no file here. The tests put it both into the
// config and into the marker, and that match is enough for the service to start ready, even over a
// placeholder model.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A fake worker that answers every line with `reply`, and notes its pid.
std::string answering(const std::filesystem::path& pids, const std::string& reply) {
  // Each start appends one line to `pids`, which started() counts later. The reply sits inside
  // single quotes in the shell, so it must not contain one itself.
  return "echo $$ >>'" + pids.string() + "'; echo '{\"ready\":true}'; while read l; do echo '" + reply + "'; done";
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The system text defaults to empty rather than absent, because a question without one is refused.
AssistantQuestion question(std::string user, std::string system = "", std::optional<std::int64_t> maxTokens = {}) {
  return AssistantQuestion{std::move(system), std::move(user), maxTokens};
}

// Each test gets a fresh directory and store, and events and quit requests are recorded instead of
// acted on. A test picks baseConfig() for a service without a model or readyConfig() for one that
// can answer, passes it to make(), and asks through outcome().
class AssistantTest : public ::testing::Test {
 protected:
  AssistantTest() { store_ = std::make_unique<LocalState>(dir_ / "state", false, importer_, "2.0.0"); }
  // The service's entry points belong to the thread that owns the main context.
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(nullptr)); }
  void TearDown() override { g_main_context_release(nullptr); }

  // The model and its marker in place: the service starts "ready". Only the
  // real worker reads the model; fakes get a placeholder.
  AssistantConfig readyConfig(const std::filesystem::path& worker) {
    AssistantConfig config = baseConfig();
    std::filesystem::create_directories(config.directory);
    // The repeating model makes the real worker answer with one "a" per token, so a test can read
    // the token limit off the answer's length.
    if (worker == test::workerProgram()) {
      test::writeRepeatingModel(config.directory / kModelFile, "a");
    } else {
      mb::test::writeFile(config.directory / kModelFile, "model");
    }
    mb::test::writeFile(config.directory / kMarkerFile, kDigest);
    config.workerExecutable = worker;
    return config;
  }
  // No files are created and there are no sources, so a service built from this alone starts out
  // waiting and has nowhere to download from.
  AssistantConfig baseConfig() {
    AssistantConfig config;
    config.supported = true;
    config.directory = dir_ / "assistant";
    config.sha256 = kDigest;
    config.sources = {};
    config.relaunchProgram = "/bin/true";
    return config;
  }
  std::unique_ptr<Assistant> make(AssistantConfig config) {
    return std::make_unique<Assistant>(*store_, events_, termination_, std::move(config));
  }
  std::filesystem::path fake(const std::string& body) {
    // The counter gives each script its own name, so a second fake in the same test does not
    // overwrite one that may still be running.
    return test::writeFakeWorker(dir_ / ("fake" + std::to_string(++fakes_)), body);
  }
  std::size_t started(const std::filesystem::path& pids) {
    std::istringstream lines(mb::test::readFile(pids));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) ++n;
    return n;
  }

  // The answer, or the sentence the question failed with.
  static std::string outcome(Assistant& assistant, AssistantQuestion q) {
    // The "text:" prefix keeps an answer apart from an error sentence, and an empty answer
    // visible. Exceptions other than AppError are not caught here.
    try {
      return "text:" + runUntil(assistant.ask(std::move(q)), 30s);
    } catch (const AppError& e) {
      return e.message();
    }
  }

  // Declared first and so destroyed last, after the store that keeps its state inside it.
  mb::test::TempDir dir_;
  test::NoLegacyData importer_;
  std::unique_ptr<LocalState> store_;
  test::RecordedEvents events_;
  test::RecordedTermination termination_;
  int fakes_ = 0;
};

// Ready needs both the model and a marker with the configured digest, and it wins over an earlier
// pause. Otherwise the stored pause decides between paused and waiting.
TEST_F(AssistantTest, ChoosesItsFirstPhaseFromTheFilesAndTheStore) {
  const struct {
    const char* name;
    bool model;
    const char* marker;  // nullptr: none
    bool paused;
    Phase phase;
  } cases[] = {
      {"model and marker", true, kDigest, false, Phase::ready},
      {"model and marker, paused earlier", true, kDigest, true, Phase::ready},
      {"a marker of another digest", true, "feed", false, Phase::waiting},
      {"no marker", true, nullptr, false, Phase::waiting},
      {"a marker without the model", false, kDigest, false, Phase::waiting},
      {"nothing, paused earlier", false, nullptr, true, Phase::paused},
  };
  for (const auto& c : cases) {
    AssistantConfig config = baseConfig();
    // Clears the files of the row before, which would otherwise decide this row's phase.
    std::filesystem::remove_all(config.directory);
    std::filesystem::create_directories(config.directory);
    if (c.model) mb::test::writeFile(config.directory / kModelFile, "model");
    if (c.marker) mb::test::writeFile(config.directory / kMarkerFile, c.marker);
    // Written before the service is built, because the status is read straight after construction
    // and has to reflect it.
    store_->set("assistantPaused", Json(c.paused));
    auto assistant = make(config);
    const AssistantStatus status = assistant->status();
    EXPECT_EQ(status.phase, c.phase) << c.name;
    EXPECT_TRUE(status.eligible) << c.name;
    EXPECT_EQ(status.reason, "") << c.name;
  }
}

// The limits are 2000 bytes for the question and 4000 for the system text, and they count bytes,
// not characters: 1000 times the two-byte C3 A9 just fits, and one more "u" is refused. The system
// text may be empty but not absent; the question may be neither.
TEST_F(AssistantTest, ChecksAQuestionAfterThePhaseAndBeforeTheWorker) {
  const auto pids = dir_ / "pids";
  auto assistant = make(readyConfig(fake(answering(pids, R"({"text":"ok"})"))));
  const std::string user2000(2000, 'u'), system4000(4000, 's');
  const struct {
    const char* name;
    AssistantQuestion question;
    std::string outcome;
  } cases[] = {
      {"2000 bytes of question", question(user2000), "text:ok"},
      {"2001 bytes of question", question(user2000 + "u"), "Invalid assistant request."},
      {"4000 bytes of system text", question("u", system4000), "text:ok"},
      {"4001 bytes of system text", question("u", system4000 + "s"), "Invalid assistant request."},
      {"1000 two-byte characters", question(repeat("\xC3\xA9", 1000)), "text:ok"},
      {"1000 two-byte characters and one more byte", question(repeat("\xC3\xA9", 1000) + "u"),
       "Invalid assistant request."},
      {"an empty question", question(""), "Invalid assistant request."},
      {"an empty system text", question("u", ""), "text:ok"},
      {"no system text", AssistantQuestion{std::nullopt, "u", std::nullopt}, "Invalid assistant request."},
      {"no question", AssistantQuestion{"", std::nullopt, std::nullopt}, "Invalid assistant request."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(*assistant, c.question), c.outcome) << c.name;
  EXPECT_EQ(started(pids), 1u);  // one worker served every question

  // In any other phase the phase is reported first, even for a bad question.
  AssistantConfig waiting = baseConfig();
  // A directory without a model keeps this service waiting. The default question lacks both texts,
  // yet the sentence about the phase comes back, not the one about the request.
  waiting.directory = dir_ / "empty";
  auto idleAssistant = make(waiting);
  EXPECT_EQ(outcome(*idleAssistant, AssistantQuestion{}), "The assistant is not available yet.");
}

// Limits are clamped to 1..200 and a missing one becomes 120. The row with INT64_MAX would show a
// narrowing done before the clamp, since its low 32 bits alone read as -1 and would give one
// token.
TEST_F(AssistantTest, ClampsTheAnswerLimitItSends) {
  auto assistant = make(readyConfig(test::workerProgram()));
  const struct {
    std::optional<std::int64_t> maxTokens;
    std::size_t length;  // of the answer, one "a" per token
  } cases[] = {{0, 1}, {-7, 1}, {3, 3}, {200, 200}, {500, 200}, {INT64_MAX, 200}, {std::nullopt, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(*assistant, question("Hi", "", c.maxTokens)), "text:" + std::string(c.length, 'a'));
  }
}

TEST_F(AssistantTest, RefusesASecondQuestionWhileTheFirstIsAnswered) {
  const auto pids = dir_ / "pids";
  auto assistant = make(readyConfig(fake(
      "echo $$ >>'" + pids.string() + "'; echo '{\"ready\":true}'; while read l; do sleep 0.3; echo '{\"text\":\"first\"}'; done")));
  // The service comes in as a parameter and not as a capture, because a coroutine keeps its
  // parameters in its own frame, while captures stay in the lambda object.
  auto both = [](Assistant* a) -> Task<std::vector<std::string>> {
    mb::Started<std::string> first(a->ask(question("one")));
    // Long enough for the first question to get under way, and well short of the 0.3 s the fake
    // takes for each answer once it is ready.
    co_await sleepFor(50ms);
    std::vector<std::string> results;
    try {
      co_await a->ask(question("two"));
      results.push_back("second answered");
    } catch (const AppError& e) {
      results.push_back(e.message());
    }
    // The first answer is awaited last, so the refusal leads the list. It also shows that the
    // refused question did not disturb the one being answered.
    results.push_back(co_await first);
    co_return results;
  };
  EXPECT_EQ(runUntil(both(assistant.get()), 30s),
            (std::vector<std::string>{"The assistant is still answering the previous question.", "first"}));
  // The fake gives the same text to every line, so "first" is the right answer to the third
  // question as well.
  EXPECT_EQ(outcome(*assistant, question("three")), "text:first");  // answering is over
}

TEST_F(AssistantTest, TheWatchdogStopsAStuckWorkerAndTheNextQuestionStartsAnother) {
  const auto pids = dir_ / "pids";
  const auto once = dir_ / "stuck-once";
  // The file `stuck-once` carries the state from one process to the next. The first worker finds
  // it missing, creates it and swallows its input without replying; the second finds it and
  // answers.
  AssistantConfig config = readyConfig(fake("echo $$ >>'" + pids.string() +
                                            "'; echo '{\"ready\":true}'; if [ -e '" + once.string() +
                                            "' ]; then while read l; do echo '{\"text\":\"fresh\"}'; done; else touch '" +
                                            once.string() + "'; cat >/dev/null; fi"));
  config.watchdog = 1s;
  auto assistant = make(config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(*assistant, question("Hi")), "The assistant stopped before it finished answering.");
  // A failure sooner than the 1 s limit would mean that the worker had ended by itself and not
  // been stopped by the watchdog.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(outcome(*assistant, question("Hi")), "text:fresh");
  // Two starts: the stuck worker was not used again.
  EXPECT_EQ(started(pids), 2u);
}

// An error counts only when it is a string. {"error":5} is therefore no failure but an answer
// without text, just as {"text":7} is, and both come out as the bare "text:". None of these
// replies moves the service out of ready.
TEST_F(AssistantTest, MapsTheWorkersReplies) {
  const struct {
    const char* name;
    const char* reply;
    std::string outcome;
  } cases[] = {
      {"a text", R"({"text":"Fine."})", "text:Fine."},
      {"an error that is not a string", R"({"error":5})", "text:"},
      {"a text that is not a string", R"({"text":7})", "text:"},
      {"an error sentence", R"({"error":"The question is too long for the assistant."})",
       "The question is too long for the assistant."},
  };
  for (const auto& c : cases) {
    auto assistant = make(readyConfig(fake(answering(dir_ / "pids", c.reply))));
    EXPECT_EQ(outcome(*assistant, question("Hi")), c.outcome) << c.name;
    EXPECT_EQ(assistant->status().phase, Phase::ready) << c.name;
  }
}

// Here the first line is something other than the ready line. A string error is passed on as it
// stands; any other form gives the general sentence. With the marker gone, a service built later
// over the same directory starts waiting instead of ready, as the test of the first phase shows.
TEST_F(AssistantTest, AWorkerThatCannotLoadTheModelRemovesTheMarker) {
  const struct {
    const char* name;
    const char* first;
    std::string outcome;
  } cases[] = {
      {"a load error", R"({"error":"The model file could not be opened."})", "The model file could not be opened."},
      {"not ready", R"({"ready":false})", "The assistant model could not be loaded."},
      {"an error that is not a string", R"({"error":1})", "The assistant model could not be loaded."},
  };
  for (const auto& c : cases) {
    // The cat keeps the fake alive until its input closes, so the failure comes from the line it
    // printed and not from an early exit.
    AssistantConfig config = readyConfig(fake(std::string("echo '") + c.first + "'; cat >/dev/null"));
    const auto marker = config.directory / kMarkerFile;
    auto assistant = make(config);
    EXPECT_EQ(outcome(*assistant, question("Hi")), c.outcome) << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
    EXPECT_EQ(assistant->status().phase, Phase::ready) << c.name;  // a failed question changes no phase
  }
}

TEST_F(AssistantTest, AWorkerThatCrashesIsReplacedAtTheNextQuestion) {
  const auto pids = dir_ / "pids";
  const auto once = dir_ / "crashed-once";
  // The first worker reads the question before it kills itself, so it dies in the middle of an
  // answer and not while idle. As with the stuck worker, a file tells the second process to
  // behave.
  auto assistant = make(readyConfig(fake("echo $$ >>'" + pids.string() + "'; echo '{\"ready\":true}'; if [ -e '" +
                                         once.string() + "' ]; then while read l; do echo '{\"text\":\"again\"}'; done; " +
                                         "else touch '" + once.string() + "'; read l; kill -9 $$; fi")));
  EXPECT_EQ(outcome(*assistant, question("Hi")), "The assistant stopped before it finished answering.");
  EXPECT_EQ(outcome(*assistant, question("Hi")), "text:again");
  EXPECT_EQ(started(pids), 2u);
}

TEST_F(AssistantTest, BeginStartsTheWorkerOnceForEveryoneWhoNeedsIt) {
  const auto pids = dir_ / "pids";
  // The delay comes before the ready line, so the question arrives while the start made by begin()
  // is still going on.
  auto assistant = make(readyConfig(fake("sleep 0.3; " + answering(pids, R"({"text":"warm"})"))));
  assistant->begin();
  EXPECT_EQ(outcome(*assistant, question("Hi")), "text:warm");  // joins the start in progress
  // One start for begin() and the question together; a question that did not join would have added
  // a second line.
  EXPECT_EQ(started(pids), 1u);
  assistant->stopWorker();
  // The second call finds no worker to stop and must do nothing. The next question then starts one
  // again, which makes two in all.
  assistant->stopWorker();
  EXPECT_EQ(outcome(*assistant, question("Hi")), "text:warm");
  EXPECT_EQ(started(pids), 2u);
}

// Pausing works from waiting and is ignored when ready or already paused; resuming is ignored
// unless paused. The worker is /bin/false because no question is asked here.
TEST_F(AssistantTest, PauseAndResumeDoNothingOutsideTheirPhases) {
  auto ready = make(readyConfig("/bin/false"));
  ready->pause();
  ready->resume();
  EXPECT_EQ(ready->status().phase, Phase::ready);

  AssistantConfig config = baseConfig();
  config.directory = dir_ / "other";
  auto waiting = make(config);
  waiting->resume();  // not paused: nothing
  EXPECT_EQ(waiting->status().phase, Phase::waiting);
  waiting->pause();
  EXPECT_EQ(waiting->status().phase, Phase::paused);
  waiting->pause();  // already paused: nothing
  // One event for four calls' worth of chances to send one: only the change from waiting to paused
  // is reported, and it is also written to the store.
  EXPECT_EQ(events_.statuses.size(), 1u);
  EXPECT_EQ(store_->value().value("assistantPaused", Json()), Json(true));
  // Gives work that was wrongly started time to show itself before the directory is checked.
  test::idle(50ms);
  EXPECT_FALSE(std::filesystem::exists(config.directory));  // nothing was fetched
}

TEST_F(AssistantTest, AFailedStoreWriteLeavesThePhase) {
  auto assistant = make(baseConfig());
  // A directory where the state file goes: every write now fails.
  std::filesystem::remove(store_->file());
  // The entry inside keeps the directory from being empty, so it cannot simply be replaced by a
  // renamed file either.
  std::filesystem::create_directories(store_->file() / "blocked");
  // The error must reach the caller, and a pause that could not be stored must leave no trace: the
  // phase is the old one and no event has gone out.
  EXPECT_THROW(assistant->pause(), std::exception);
  EXPECT_EQ(assistant->status().phase, Phase::waiting);
  EXPECT_TRUE(events_.statuses.empty());
}

// Only the boolean true counts as applied. The string "true" does not, so the service still asks
// in that row.
TEST_F(AssistantTest, AsksForTheLoginItemOnlyWhenReadyAndNotYetApplied) {
  const struct {
    const char* name;
    bool ready;
    std::optional<Json> applied;
    bool wants;
  } cases[] = {
      {"ready, never applied", true, std::nullopt, true},
      {"ready, applied as a string", true, Json("true"), true},
      {"ready, applied", true, Json(true), false},
      {"waiting", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    store_->set("assistantLoginApplied", c.applied);
    // The row before leaves a model and marker behind, which would make the waiting row ready.
    std::filesystem::remove_all(dir_ / "assistant");
    auto assistant = make(c.ready ? readyConfig("/bin/false") : baseConfig());
    EXPECT_EQ(assistant->wantsLoginItem(), c.wants) << c.name;
  }
}

TEST_F(AssistantTest, RelaunchStartsTheShellAndAsksTheAppToQuit) {
  // The service is only waiting here, so a relaunch does not depend on the restart phase. The quit
  // request is merely recorded, and the shell gets /bin/true to start.
  auto assistant = make(baseConfig());
  assistant->relaunch();
  EXPECT_EQ(termination_.requests, 1);
}

TEST_F(AssistantTest, OnAnUnsupportedProcessorNothingLeavesUnsupported) {
  AssistantConfig config = baseConfig();
  config.supported = false;
  // The size in the status comes from this setting: kModelSize shows as 1117 MB even though
  // nothing will be downloaded.
  config.expectedSize = kModelSize;
  // The fake worker creates this file as soon as it runs, so its absence at the end proves that no
  // question or begin() started it.
  const auto ran = dir_ / "worker-ran";
  config.workerExecutable = fake("touch '" + ran.string() + "'");
  auto assistant = make(config);

  // The whole status is compared after each group of calls, so a change in any field shows, not
  // just one in the phase.
  const AssistantStatus unsupported{false, "processor", Phase::unsupported, 0, "", 1117};
  EXPECT_EQ(assistant->status(), unsupported);
  assistant->begin();
  assistant->pause();
  EXPECT_EQ(assistant->status(), unsupported);
  assistant->resume();
  EXPECT_EQ(assistant->status(), unsupported);
  EXPECT_FALSE(assistant->wantsLoginItem());
  EXPECT_EQ(outcome(*assistant, question("Hi")), "The assistant is not available yet.");
  // Lets the main context run for a moment, so the checks for missing events and files also cover
  // work that begin() or resume() might have put off.
  test::idle(100ms);
  EXPECT_TRUE(events_.statuses.empty());
  EXPECT_FALSE(std::filesystem::exists(config.directory));
  EXPECT_FALSE(std::filesystem::exists(ran));
  // A null member means the key is absent: pause() did not even store a false here.
  EXPECT_EQ(member(store_->value(), "assistantPaused"), nullptr);
  // Relaunching is the one action that still works on an unsupported processor.
  assistant->relaunch();
  EXPECT_EQ(termination_.requests, 1);
}

}  // namespace
}  // namespace mb::assistant
