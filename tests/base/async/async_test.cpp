// The coroutine layer on the GLib default main context, run headless.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/async/attempt_guard.h"
#include "base/async/cancel.h"
#include "base/async/executor.h"
#include "base/async/generation.h"
#include "base/async/gio_await.h"
#include "base/async/offload.h"
#include "base/async/task.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "tests/support/run_until.h"
#include "tests/support/time_scale.h"

namespace mb {
namespace {

using namespace std::chrono_literals;
using test::runUntil;

using Log = std::vector<std::string>;

Task<void> record(Log* log, std::string entry) {
  log->push_back(std::move(entry));
  co_return;
}

// Waits on the main loop until `log` holds `count` entries.
Task<void> waitForEntries(Log* log, std::size_t count) {
  while (log->size() < count) co_await sleepFor(1ms);
}

Task<void> spawnTwoThenLog(Log* log) {
  spawn(record(log, "first spawned"));
  spawn(record(log, "second spawned"));
  log->push_back("caller finished its callback");
  co_await waitForEntries(log, 3);
}

TEST(Spawn, StartsAfterTheCurrentCallbackInCreationOrder) {
  Log log;
  runUntil(spawnTwoThenLog(&log), 5s);
  EXPECT_EQ(log, (Log{"caller finished its callback", "first spawned", "second spawned"}));
}

Task<void> spawnFromIdle(Log* log) {
  // A plain main-loop callback, as a GLib signal handler would be.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* entries = static_cast<Log*>(data);
        spawn(record(entries, "spawned"));
        entries->push_back("callback returned");
        return G_SOURCE_REMOVE;
      },
      log, nullptr);
  co_await waitForEntries(log, 2);
}

TEST(Spawn, NeverRunsInsideAPlainMainLoopCallback) {
  Log log;
  runUntil(spawnFromIdle(&log), 5s);
  EXPECT_EQ(log, (Log{"callback returned", "spawned"}));
}

Task<int> immediate(int value) { co_return value; }

Task<long> sumOfManyImmediateTasks(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await immediate(1);
  co_return sum;
}

TEST(Task, ChainsOfSynchronousCompletionsDoNotGrowTheStack) {
  // Without symmetric transfer each await would nest a frame on the stack
  // and this would overflow it.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
  GTEST_SKIP() << "g++ makes the transfer a tail call only in optimised builds without AddressSanitizer";
#endif
  constexpr int kAwaits = 1000000;
  EXPECT_EQ(runUntil(sumOfManyImmediateTasks(kAwaits), 60s), kAwaits);
}

Task<std::string> failing(int kind) {
  co_await sleepFor(0ms);
  switch (kind) {
    case 0: throw AppError("The portal is unavailable.");
    case 1: throw CancelledError();
    default: throw std::system_error(ENOSPC, std::generic_category(), "write");
  }
}

Task<std::string> describeFailure(int kind) {
  try {
    co_await failing(kind);
  } catch (const CancelledError& e) {
    co_return "cancelled: " + e.message();
  } catch (const AppError& e) {
    co_return "app: " + e.message();
  } catch (const std::system_error& e) {
    co_return "system: " + std::to_string(e.code().value());
  }
  co_return "none";
}

TEST(Task, ExceptionsReachTheAwaitingCoroutineWithTheirType) {
  EXPECT_EQ(runUntil(describeFailure(0)), "app: The portal is unavailable.");
  EXPECT_EQ(runUntil(describeFailure(1)), "cancelled: The operation was cancelled.");
  EXPECT_EQ(runUntil(describeFailure(2)), "system: " + std::to_string(ENOSPC));
  EXPECT_THROW(runUntil(failing(0)), AppError);
}

TEST(Task, IsLazyAndDestroyingAnUnstartedTaskRunsNothing) {
  Log log;
  {
    Task<void> task = record(&log, "ran");
    EXPECT_TRUE(log.empty());
  }
  EXPECT_TRUE(log.empty());
}

Task<void> sleepThenLog(Log* log, std::string entry, std::shared_ptr<CancelToken> cancel) {
  try {
    co_await sleepFor(10s, cancel);
    log->push_back(entry + " slept");
  } catch (const CancelledError&) {
    log->push_back(entry + " cancelled");
  }
}

Task<void> cancelTwoSleepsAfterAWhile(Log* log) {
  auto cancel = CancelToken::create();
  spawn(sleepThenLog(log, "a", cancel));
  spawn(sleepThenLog(log, "b", cancel));
  co_await sleepFor(20ms);
  cancel->cancel();
  cancel->cancel();  // idempotent
  co_await waitForEntries(log, 2);
}

TEST(Cancel, EndsPendingSleepsWithCancelledError) {
  Log log;
  auto started = std::chrono::steady_clock::now();
  runUntil(cancelTwoSleepsAfterAWhile(&log), 5s);
  // Well before the 10 s sleeps would have ended by themselves.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::min<std::chrono::milliseconds>(test::scaled(5s), 9s));
  EXPECT_EQ(log, (Log{"a cancelled", "b cancelled"}));
}

TEST(Cancel, AnAlreadyCancelledTokenFailsTheAwaitAtOnce) {
  Log log;
  auto cancel = CancelToken::create();
  cancel->cancel();
  EXPECT_TRUE(g_cancellable_is_cancelled(cancel->cancellable()));
  runUntil(sleepThenLog(&log, "late", cancel), 1s);
  EXPECT_EQ(log, (Log{"late cancelled"}));
}

Task<void> sleepBriefly(std::shared_ptr<CancelToken> cancel) { co_await sleepFor(1ms, cancel); }

TEST(Cancel, CancellingAfterTheWaitEndedTouchesNothing) {
  auto cancel = CancelToken::create();
  runUntil(sleepBriefly(cancel), 1s);
  cancel->cancel();  // the sleep's registration is gone; ASan checks no stale callback runs
  SUCCEED();
}

// Reads from a pipe through GIO's async API.
Task<std::string> readPipe(int fd, std::shared_ptr<CancelToken> cancel) {
  GInputStream* stream = g_unix_input_stream_new(fd, FALSE);
  char buffer[64];
  std::string out;
  try {
    gssize count = co_await GioAwait(
        [&](GAsyncReadyCallback done, gpointer data) {
          g_input_stream_read_async(stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancel->cancellable(),
                                    done, data);
        },
        [&](GAsyncResult* result, GError** error) { return g_input_stream_read_finish(stream, result, error); });
    out.assign(buffer, static_cast<std::size_t>(count));
  } catch (...) {
    g_object_unref(stream);
    throw;
  }
  g_object_unref(stream);
  co_return out;
}

Task<void> cancelSoon(std::shared_ptr<CancelToken> cancel) {
  co_await sleepFor(20ms);
  cancel->cancel();
}

Task<std::string> readPipeAndCancel(int fd, std::shared_ptr<CancelToken> cancel) {
  spawn(cancelSoon(cancel));
  co_return co_await readPipe(fd, cancel);
}

TEST(GioAwait, ResumesWithTheFinishResultOrCancelledError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  EXPECT_EQ(runUntil(readPipe(fds[0], CancelToken::create()), 5s), "hello");
  // Nothing to read: only the cancel ends the read.
  EXPECT_THROW(runUntil(readPipeAndCancel(fds[0], CancelToken::create()), 5s), CancelledError);
  close(fds[0]);
  close(fds[1]);
}

Task<void> readMissingFile() {
  GFile* file = g_file_new_for_path("/nonexistent/marrowby-test");
  try {
    GFileInputStream* stream = co_await GioAwait(
        [&](GAsyncReadyCallback done, gpointer data) {
          g_file_read_async(file, G_PRIORITY_DEFAULT, nullptr, done, data);
        },
        [&](GAsyncResult* result, GError** error) { return g_file_read_finish(file, result, error); });
    if (stream != nullptr) g_object_unref(stream);
  } catch (...) {
    g_object_unref(file);
    throw;
  }
  g_object_unref(file);
}

TEST(GioAwait, TurnsAGErrorIntoAnAppErrorWithItsMessage) {
  try {
    runUntil(readMissingFile(), 5s);
    FAIL() << "the read succeeded";
  } catch (const CancelledError&) {
    FAIL() << "not a cancellation";
  } catch (const AppError& e) {
    EXPECT_NE(e.message().find("No such file or directory"), std::string::npos) << e.message();
  }
}

// A service that drops superseded loads, as the school and reminder
// services do. Each load ends only once its gate is open, so a case orders
// the loads by what has happened, not by how long each takes.
class Loader {
 public:
  Task<std::string> load(std::string name, const bool* gate) { return run(this, std::move(name), gate); }
  int begun = 0;  // loads that have taken their generation
  std::string shown;

 private:
  static Task<std::string> run(Loader* self, std::string name, const bool* gate) {
    const std::uint64_t generation = self->loads_.next();
    ++self->begun;
    co_await sleepFor(1ms);  // a load always waits at least one turn
    while (!*gate) co_await sleepFor(1ms);
    self->loads_.check(generation);
    self->shown = name;
    co_return name;
  }
  Generation loads_;
};

Task<void> loadAndLog(Loader* loader, Log* log, std::string name, const bool* gate) {
  try {
    log->push_back(co_await loader->load(name, gate));
  } catch (const CancelledError&) {
    log->push_back(name + " superseded");
  }
}

// The older load may end only after the newer one has ended.
Task<void> overlappingLoads(Loader* loader, Log* log) {
  bool olderMayEnd = false;
  const bool newerMayEnd = true;
  spawn(loadAndLog(loader, log, "older", &olderMayEnd));
  while (loader->begun < 1) co_await sleepFor(1ms);
  spawn(loadAndLog(loader, log, "newer", &newerMayEnd));
  co_await waitForEntries(log, 1);
  olderMayEnd = true;
  co_await waitForEntries(log, 2);
}

TEST(Generation, DropsTheResultOfWorkThatANewerStartSuperseded) {
  Loader loader;
  Log log;
  runUntil(overlappingLoads(&loader, &log), 5s);
  EXPECT_EQ(log, (Log{"newer", "older superseded"}));
  EXPECT_EQ(loader.shown, "newer");
}

// An owner of runs, as the services keep them: a generation, and a
// lifetime cancelled when the owner goes. Its runs go through two steps:
// the first waits a main-loop turn, during which the case moves the owner
// on, notes what the guard then allows and ends with the guard's check; the
// second uses the owner.
class RunOwner {
 public:
  struct Run : AttemptGuard {
    Run(AttemptGuard guard, std::function<void()> moveOwner, bool finishEarly)
        : AttemptGuard(std::move(guard)), meanwhile(std::move(moveOwner)), finishes(finishEarly) {}
    std::function<void()> meanwhile;  // what happens to the owner during the wait
    bool finishes;                    // the first step ends the run
    Log allowed;                      // what the guard allowed after the wait
    Log ran;                          // the steps that ran to their end
  };

  ~RunOwner() { lifetime_->cancel(); }
  std::shared_ptr<Run> begin(std::function<void()> meanwhile, bool finishes) {
    return std::make_shared<Run>(AttemptGuard(lifetime_, runs_, runs_.next()), std::move(meanwhile), finishes);
  }
  void supersede() { (void)runs_.next(); }
  void moveOn() { runs_.invalidate(); }
  Task<void> run(std::shared_ptr<Run> work) { return AttemptGuard::runSteps(this, kSteps, std::move(work)); }

 private:
  // After the wait the owner may be gone: only the run is touched.
  Task<void> wait(std::shared_ptr<Run> work) {
    co_await sleepFor(1ms);
    work->meanwhile();
    if (!work->closed()) work->allowed.push_back("touch the owner");
    if (work->current()) work->allowed.push_back("keep a result");
    try {
      work->checkOpen();
      work->allowed.push_back("pass checkOpen");
    } catch (const CancelledError&) {
    }
    work->ran.push_back(std::string(work->step()));
    if (work->finishes) work->finish();
    work->check();
  }
  Task<void> use(std::shared_ptr<Run> work) {
    ++uses_;
    work->ran.push_back(std::string(work->step()));
    co_return;
  }
  static constexpr AttemptGuard::Step<RunOwner, Run> kSteps[] = {{"wait", &RunOwner::wait}, {"use", &RunOwner::use}};

  std::shared_ptr<CancelToken> lifetime_ = CancelToken::create();
  Generation runs_;
  int uses_ = 0;
};

Task<bool> runCancelled(RunOwner* owner, std::shared_ptr<RunOwner::Run> work) {
  try {
    co_await owner->run(std::move(work));
  } catch (const CancelledError&) {
    co_return true;
  }
  co_return false;
}

TEST(AttemptGuard, LetsAStepGoOnOnlyAsFarAsItsOwnersStateAllows) {
  enum class Owner { current, supersededByANewerRun, movedOnWithoutOne, closed, closedAfterMovingOn };
  const struct Case {
    const char* name;
    Owner owner;
    bool finishes;  // the first step ends the run
    Log allowed;
    Log ran;
    bool cancelled;
  } cases[] = {
      {"current", Owner::current, false, {"touch the owner", "keep a result", "pass checkOpen"}, {"wait", "use"}, false},
      {"current, ending early", Owner::current, true, {"touch the owner", "keep a result", "pass checkOpen"}, {"wait"},
       false},
      {"superseded by a newer run", Owner::supersededByANewerRun, false, {"touch the owner", "pass checkOpen"}, {"wait"},
       true},
      {"moved on without a newer run", Owner::movedOnWithoutOne, false, {"touch the owner", "pass checkOpen"},
       {"wait"}, true},
      {"closed", Owner::closed, false, {}, {"wait"}, true},
      {"closed after moving on", Owner::closedAfterMovingOn, false, {}, {"wait"}, true},
  };
  for (const Case& c : cases) {
    auto owner = std::make_unique<RunOwner>();
    RunOwner* const at = owner.get();
    auto meanwhile = [&owner, state = c.owner] {
      if (state == Owner::supersededByANewerRun) owner->supersede();
      if (state == Owner::movedOnWithoutOne || state == Owner::closedAfterMovingOn) owner->moveOn();
      // Gone, so that a guard reading the owner after its close fails the sanitized run.
      if (state == Owner::closed || state == Owner::closedAfterMovingOn) owner.reset();
    };
    std::shared_ptr<RunOwner::Run> work = at->begin(meanwhile, c.finishes);
    EXPECT_TRUE(work->current()) << c.name;
    EXPECT_EQ(work->step(), "") << c.name;
    EXPECT_EQ(runUntil(runCancelled(at, work), 5s), c.cancelled) << c.name;
    EXPECT_EQ(work->allowed, c.allowed) << c.name;
    EXPECT_EQ(work->ran, c.ran) << c.name;
    EXPECT_EQ(work->step(), c.ran.back()) << c.name;
  }
}

Task<bool> offloadAndCheckThreads(std::thread::id main) {
  std::thread::id worker = co_await offload([] { return std::this_thread::get_id(); });
  const bool back = std::this_thread::get_id() == main && g_main_context_is_owner(g_main_context_default());
  co_return worker != main && back;
}

TEST(Offload, RunsOnAWorkerAndResumesOnTheMainContext) {
  EXPECT_TRUE(runUntil(offloadAndCheckThreads(std::this_thread::get_id()), 5s));
}

Task<void> offloadFailure() {
  co_await offload([] { throw AppError("The tool failed."); });
}

TEST(Offload, PassesTheWorkersExceptionBack) {
  try {
    runUntil(offloadFailure(), 5s);
    FAIL() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "The tool failed.");
  }
}

// kOffloadThreads jobs that each wait for all the others: they finish only
// when the pool really runs that many at once.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable all;
  std::size_t arrived = 0;

  bool meet() {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    all.notify_all();
    return all.wait_for(lock, test::scaled(5s), [this] { return arrived == kOffloadThreads; });
  }
};

Task<void> meetOnWorker(Rendezvous* rendezvous, Log* log) {
  bool met = co_await offload([rendezvous] { return rendezvous->meet(); });
  log->push_back(met ? "met" : "alone");
}

Task<void> fillThePool(Rendezvous* rendezvous, Log* log) {
  for (std::size_t i = 0; i < kOffloadThreads; ++i) spawn(meetOnWorker(rendezvous, log));
  co_await waitForEntries(log, kOffloadThreads);
}

TEST(Offload, RunsAsManyJobsAtOnceAsThePoolHasThreads) {
  Rendezvous rendezvous;
  Log log;
  runUntil(fillThePool(&rendezvous, &log), 10s);
  EXPECT_EQ(log, Log(kOffloadThreads, "met"));
}

Task<void> tickThreeTimes(Log* log) {
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(2ms, [log, &timer] {
    log->push_back("tick");
    if (log->size() == 3) timer.reset();  // destroyed from inside its own tick
  });
  co_await waitForEntries(log, 3);
  co_await sleepFor(20ms);
}

TEST(Timer, RepeatsUntilDestroyedEvenFromItsOwnTick) {
  Log log;
  runUntil(tickThreeTimes(&log), 5s);
  EXPECT_EQ(log, Log(3, "tick"));
}

}  // namespace
}  // namespace mb
