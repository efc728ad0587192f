// WorkerClient against the real worker and against scripted fake workers
// for the ways a worker can misbehave.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "assistant/worker_client.h"
#include "base/core/app_error.h"
#include "base/async/started.h"
#include "tests/support/run_until.h"
#include "tests/support/time_scale.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant {
namespace {

using namespace std::chrono_literals;
using mb::test::runUntil;

// Drives WorkerClient through its whole life (start, expect, request, stop, destruction), once
// against the real worker program and otherwise against shell scripts that play the worker. A case
// that gets a client first takes the ready line with expect and only then sends request lines.
// Replies and AppErrors are both turned into Json by outcome, so a success and a failure are
// compared the same way. Which sentence comes back matters: a caller already waiting when the
// worker goes sees kStoppedEarly, while a request made afterwards sees kNotRunning.
const Json kReady = {{"ready", true}};
const std::string kAsk = requestLine("", "Hi", 3);

// The reply, or the sentence the wait failed with.
Json outcome(Task<Json> task) {
  try {
    // Only AppError becomes a value here; another kind of exception leaves the helper and fails
    // the test.
    return runUntil(std::move(task), 20s);
  } catch (const AppError& e) {
    return Json{{"failed", e.message()}};
  }
}

Json failed(const char* sentence) { return Json{{"failed", sentence}}; }
// The sentences the student reads.
constexpr const char* kNotRunning = "The assistant is not running.";
constexpr const char* kStoppedEarly = "The assistant stopped before it finished answering.";

// Two requests written back to back, their replies awaited in order.
Task<std::vector<Json>> twoRequests(std::shared_ptr<WorkerClient> client, std::string first, std::string second) {
  // A Task does nothing until it is started, so awaiting two plain tasks in turn would send the
  // second request only after the first reply. Scripts that read both lines before printing would
  // then never answer.
  mb::Started<Json> a(client->request(std::move(first)));
  mb::Started<Json> b(client->request(std::move(second)));
  std::vector<Json> replies;
  replies.push_back(co_await a);
  replies.push_back(co_await b);
  co_return replies;
}

class WorkerClientTest : public ::testing::Test {
 protected:
  // The counter gives each script a path of its own (fake1, fake2, …), so a loop over cases never
  // rewrites an earlier script. The model path is only passed along; no file is created there.
  std::shared_ptr<WorkerClient> fake(const std::string& body) {
    return WorkerClient::start(test::writeFakeWorker(dir_ / ("fake" + std::to_string(++fakes_)), body),
                               (dir_ / "model.gguf").string());
  }
  mb::test::TempDir dir_;
  int fakes_ = 0;
};

TEST_F(WorkerClientTest, TalksToTheRealWorker) {
  const auto model = test::writeRepeatingModel(dir_ / "a.gguf", "a");
  auto client = WorkerClient::start(test::workerProgram(), model.string());
  EXPECT_EQ(outcome(client->expect()), kReady);
  // The limits 2 and 4 differ so that swapped replies would show as "aaaa" before "aa".
  const auto replies = runUntil(twoRequests(client, requestLine("", "x", 2), requestLine("", "y", 4)), 20s);
  EXPECT_EQ(replies, (std::vector<Json>{{{"text", "aa"}}, {{"text", "aaaa"}}}));
  EXPECT_TRUE(client->running());
  client->stop();
  client->stop();  // twice is harmless
  EXPECT_FALSE(client->running());
  // Nobody was waiting when stop ran, so this new request is refused with kNotRunning, not
  // kStoppedEarly.
  EXPECT_EQ(outcome(client->request(kAsk)), failed(kNotRunning));
}

TEST_F(WorkerClientTest, HandsEachReplyToItsCallerWhateverTheChunks) {
  const struct {
    const char* name;
    const char* script;  // after the ready line; reads the two requests first
    std::vector<Json> replies;
  } cases[] = {
      {"two replies in one write", R"(printf '{"text":"1"}\n{"text":"2"}\n')", {{{"text", "1"}}, {{"text", "2"}}}},
      {"a reply split over writes",
       R"(printf '{"te'; sleep 0.1; printf 'xt":"1"}'; sleep 0.1; printf '\n{"text":"2"}\n')",
       {{{"text", "1"}}, {{"text", "2"}}}},
      {"carriage returns", R"(printf '{"text":"1"}\r\n{"text":"2"}\r\n')", {{{"text", "1"}}, {{"text", "2"}}}},
      {"lines that are not objects are dropped", R"(printf 'garbage\n[1]\n\n"x"\n{"text":"1"}\n{"text":"2"}\n')",
       {{{"text", "1"}}, {{"text", "2"}}}},
  };
  for (const auto& c : cases) {
    // The two reads hold back the output until both callers are waiting. The closing cat keeps the
    // worker alive until its input ends, so its exit cannot get mixed up with the replies.
    auto client = fake(std::string("echo '{\"ready\":true}'; read a; read b; ") + c.script + "; cat >/dev/null");
    EXPECT_EQ(outcome(client->expect()), kReady) << c.name;
    EXPECT_EQ(runUntil(twoRequests(client, kAsk, kAsk), 20s), c.replies) << c.name;
  }
}

TEST_F(WorkerClientTest, FailsWaitingCallersWhenTheWorkerGoesAway) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"exits before its first line", "exit 0"},
      {"is killed while answering", "echo '{\"ready\":true}'; read a; kill -9 $$"},
      {"closes its output", "echo '{\"ready\":true}'; read a; exec >&-; sleep 5"},
      {"stops reading its input", "echo '{\"ready\":true}'; exec <&-; sleep 5"},
      {"sends more than a megabyte without a line feed",
       "echo '{\"ready\":true}'; read a; head -c 1048577 /dev/zero | tr '\\0' x; sleep 5"},
  };
  for (const auto& c : cases) {
    auto client = fake(c.script);
    // Only the script that exits at once fails here; the others get past the ready line and fail
    // on the request below. An unexpected first reply also lands in the first branch and is
    // reported there.
    const Json first = outcome(client->expect());
    if (first != kReady) {
      EXPECT_EQ(first, failed(kStoppedEarly)) << c.name;
    } else {
      EXPECT_EQ(outcome(client->request(kAsk)), failed(kStoppedEarly)) << c.name;
    }
    // The loss is final even where the script itself is still sleeping: the client no longer
    // counts as running and turns later requests away.
    EXPECT_FALSE(client->running()) << c.name;
    EXPECT_EQ(outcome(client->request(kAsk)), failed(kNotRunning)) << c.name;
  }
}

TEST_F(WorkerClientTest, SplitsABufferOfExactlyTheLimit) {
  // {"text":"xxx…"} and its line feed: 1048576 bytes in all.
  auto client = fake(
      "echo '{\"ready\":true}'; read a; printf '{\"text\":\"'; head -c 1048564 /dev/zero | tr '\\0' x; "
      "printf '\"}\\n'; cat >/dev/null");
  // The line adds up as 9 bytes for {"text":" plus 1048564 of x, 2 for the closing quote and brace
  // and 1 for the line feed, 1048576 in all. The failing case above sends 1048577 bytes with no
  // line feed.
  EXPECT_EQ(outcome(client->expect()), kReady);
  const Json reply = outcome(client->request(kAsk));
  // This has to stop the test before the lookup below, which needs the key to exist. The dump is
  // shortened because the reply can be a megabyte long.
  ASSERT_TRUE(reply.contains("text")) << reply.dump().substr(0, 200);
  EXPECT_EQ(reply["text"].get<std::string>().size(), 1048564u);
  EXPECT_TRUE(client->running());
}

TEST_F(WorkerClientTest, StopFromAnotherThreadEndsAStuckAnswer) {
  // The worker marks that the request line reached it, then answers nothing.
  // The client records a waiting caller before it writes the line, so once
  // the mark exists the request is under way.
  const std::filesystem::path received = dir_ / "received";
  auto client = fake("echo '{\"ready\":true}'; read a; : > '" + received.string() + "'; cat >/dev/null");
  EXPECT_EQ(outcome(client->expect()), kReady);
  // A plain bool is enough: the thread writes it, and it is read only after the join.
  bool seen = false;
  std::thread stopper([client, received, &seen] {
    seen = mb::test::pollUntil([&] { return std::filesystem::exists(received); }, 20s);
    // Called whether or not the mark appeared, so the waiting request is ended in either case.
    client->stop();
  });
  EXPECT_EQ(outcome(client->request(kAsk)), failed(kStoppedEarly));
  stopper.join();
  EXPECT_TRUE(seen) << "the worker never received the request";
  // The process is gone: its pid no longer names a child of ours.
  const pid_t pid = client->pid();
  // The thread's lambda held a reference too, so the join has to come before this reset for the
  // client to be destroyed here.
  client.reset();
  // Signal 0 delivers nothing and only asks whether the pid exists. A dead child that nobody has
  // waited for still exists, so -1 means it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(WorkerClientTest, ReportsAProgramThatCannotRun) {
  const struct {
    const char* name;
    std::filesystem::path program;
  } cases[] = {{"missing", dir_ / "missing"}, {"not executable", dir_ / "plain"}, {"empty", ""}};
  // Written without the chmod that writeFakeWorker does, so the file exists but cannot be
  // executed.
  mb::test::writeFile(dir_ / "plain", "#!/bin/sh\n");
  for (const auto& c : cases) {
    try {
      // The error has to come from start itself, before there is a client to wait on.
      WorkerClient::start(c.program, "model.gguf");
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), "Cannot locate the assistant executable.") << c.name;
    }
  }
}

TEST_F(WorkerClientTest, DestroyingTheClientEndsAWorkerThatIgnoresTermination) {
  // The script ignores SIGTERM and never reads its input, so neither that signal nor a closed pipe
  // ends it.
  auto client = fake("trap '' TERM; echo '{\"ready\":true}'; while :; do sleep 0.05; done");
  EXPECT_EQ(outcome(client->expect()), kReady);
  const pid_t pid = client->pid();
  client.reset();  // terminate, then kill after the grace period
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace mb::assistant
