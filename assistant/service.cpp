// The assistant service: phases, questions, the worker and the relaunch.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "assistant/assistant_core.h"
#include "assistant/relaunch.h"
#include "assistant/watchdog.h"
#include "base/async/executor.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/identity.h"

namespace mb::assistant {

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::unsupported: return "unsupported";
    case Phase::ready: return "ready";
    case Phase::waiting: return "waiting";
    case Phase::downloading: return "downloading";
    case Phase::verifying: return "verifying";
    case Phase::restart: return "restart";
    case Phase::paused: return "paused";
    case Phase::error: return "error";
  }
  // Reached only by a value outside the enumeration; without a default case, the compiler can warn
  // about a phase left out above.
  return "unsupported";
}

namespace internal {
namespace {

// The bounds of one question, in UTF-8 bytes: the page's own limits, which
// keep every prompt well inside the worker's 2048-token context.
constexpr std::size_t kMaxUserBytes = 2000;
constexpr std::size_t kMaxSystemBytes = 4000;
// The marker holds a digest: 64 hexadecimal digits.
constexpr std::size_t kMarkerBytes = 64;
// The page shows the download's size in decimal megabytes (1117 for the model).
constexpr std::uint64_t kBytesPerMegabyte = 1000000;

// Waits for a worker start that another caller began.
struct JoinStart {
  std::shared_ptr<Starting> starting;
  bool await_ready() const noexcept { return starting->done; }
  // loadedWorker resumes these handles after setting `done`, so await_resume finds either the
  // client or the error filled in.
  void await_suspend(std::coroutine_handle<> waiting) { starting->waiting.push_back(waiting); }
  std::shared_ptr<WorkerClient> await_resume() const {
    if (starting->error) std::rethrow_exception(starting->error);
    return starting->client;
  }
};

// Compares the marker's text with the expected digest and does not hash the model itself. A marker
// that cannot be read counts as not installed.
bool modelInstalled(const std::filesystem::path& model, const std::filesystem::path& marker,
                    const std::string& digest) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(model, error)) return false;
  try {
    return readFileBounded(marker, kMarkerBytes) == digest;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Clears `answering` on every way out of a question.
class AnsweringGuard {
 public:
  // Owning the Core keeps it alive until the flag is cleared, even if the Assistant is destroyed
  // while the question is suspended.
  explicit AnsweringGuard(std::shared_ptr<Core> core) : core_(std::move(core)) { core_->answering_ = true; }
  ~AnsweringGuard() { core_->answering_ = false; }
  AnsweringGuard(const AnsweringGuard&) = delete;
  AnsweringGuard& operator=(const AnsweringGuard&) = delete;

 private:
  std::shared_ptr<Core> core_;
};

Core::Core(LocalState& store, AssistantEvents& events, TerminationRequests& termination, AssistantConfig config)
    : settings_(store),
      events_(events),
      termination_(termination),
      config_(std::move(config)),
      lifetime_(CancelToken::create()) {
  if (!config_.supported) return;
  // An installed model outranks a stored pause, so the assistant is then ready whatever the
  // setting says.
  if (modelInstalled(file(kModelFile), file(kMarkerFile), config_.sha256)) {
    phase_ = Phase::ready;
  } else if (settings_.paused()) {
    phase_ = Phase::paused;
  } else {
    phase_ = Phase::waiting;
  }
}

AssistantStatus Core::status() const {
  // The size is divided as an integer, rounding down: 1,999,999 bytes would be shown as 1.
  return AssistantStatus{config_.supported,
                         config_.supported ? "" : "processor",
                         phase_,
                         percent_,
                         message_,
                         static_cast<std::int64_t>(config_.expectedSize / kBytesPerMegabyte)};
}

bool Core::wantsLoginItem() const { return phase_ == Phase::ready && !settings_.loginApplied(); }

void Core::loginItemApplied() { settings_.setLoginApplied(); }

void Core::publish() {
  // Coroutines can keep the Core alive after close(), but events_ is only borrowed, so it is not
  // called from then on.
  if (!closed_) events_.assistantChanged(status());
}

// Loads the worker ahead of the first question, or schedules the download; in any other phase,
// such as paused, nothing starts.
void Core::begin() {
  assertMainContext();
  if (phase_ == Phase::ready) spawn(warmUp(shared_from_this()));
  if (phase_ == Phase::waiting) spawn(fetchAfterDelay(shared_from_this()));
}

Task<void> Core::warmUp(std::shared_ptr<Core> self) {
  try {
    // A failed start is not remembered: loadedWorker clears starting_, so the first question tries
    // again.
    co_await loadedWorker(self);
  } catch (const std::exception&) {
    // The first question reports the failure.
  }
}

Task<void> Core::fetchAfterDelay(std::shared_ptr<Core> self) {
  try {
    co_await sleepFor(self->config_.startDelay, self->lifetime_);
  } catch (const CancelledError&) {
    co_return;  // the service is gone
  }
  co_await fetch(self);
}

// Verifying cannot be paused. The paused phase is set and published before the download is
// cancelled, so code that reacts to the cancellation already sees it.
void Core::pause() {
  assertMainContext();
  if (phase_ != Phase::waiting && phase_ != Phase::downloading && phase_ != Phase::error) return;
  settings_.setPaused(true);
  stopRetry();
  pauses_.invalidate();
  phase_ = Phase::paused;
  message_.clear();
  publish();
  if (download_) download_->cancel();
}

void Core::resume() {
  assertMainContext();
  // Accepting the error phase makes this a manual retry as well, which is why a pending automatic
  // retry is stopped first.
  if (phase_ != Phase::paused && phase_ != Phase::error) return;
  settings_.setPaused(false);
  stopRetry();
  phase_ = Phase::waiting;
  message_.clear();
  publish();
  spawn(fetch(shared_from_this()));
}

Task<std::string> Core::ask(std::shared_ptr<Core> self, AssistantQuestion question) {
  assertMainContext();
  if (self->phase_ != Phase::ready) throw AppError(kNotAvailable);
  if (!question.system || !question.user || question.user->empty() || question.user->size() > kMaxUserBytes ||
      question.system->size() > kMaxSystemBytes) {
    throw AppError(kInvalidRequest);
  }
  // No suspension lies between this test and the guard, so on the main context two questions
  // cannot both get through.
  if (self->answering_) throw AppError(kStillAnswering);
  AnsweringGuard answering(self);

  std::shared_ptr<WorkerClient> client = co_await loadedWorker(self);
  // A missing limit takes the default; 0 or a negative one becomes 1, and a larger one is cut to
  // the ceiling.
  const std::int64_t limit = std::clamp<std::int64_t>(question.maxTokens.value_or(kDefaultMaxTokens), 1,
                                                      kMaxTokensCeiling);
  Json reply;
  {
    // The time limit covers the request alone, not the loading of the model. The inner scope
    // disarms the watchdog before the reply is examined.
    Watchdog watchdog(client, self->config_.watchdog);
    reply = co_await client->request(requestLine(*question.system, *question.user, static_cast<int>(limit)));
  }
  if (const std::string* error = stringMember(reply, "error")) throw AppError(*error);
  const std::string* text = stringMember(reply, "text");
  // A reply with neither "error" nor a string "text" counts as an empty answer.
  co_return text != nullptr ? *text : std::string();
}

// Returns the running worker, joins a start already under way, or begins one. At most one start is
// in progress, however many callers arrive.
Task<std::shared_ptr<WorkerClient>> Core::loadedWorker(std::shared_ptr<Core> self) {
  if (self->worker_ && self->worker_->running()) co_return self->worker_;
  if (self->starting_) {
    JoinStart join{self->starting_};  // named: g++ 12 destroys a braced temporary in co_await twice
    co_return co_await join;
  }

  auto starting = std::make_shared<Starting>();
  // Set before the first suspension, so that a caller arriving during the start finds it and
  // joins.
  self->starting_ = starting;
  try {
    starting->client = co_await startWorker(self->config_.workerExecutable, self->file(kModelFile),
                                            self->file(kMarkerFile));
  } catch (...) {
    // Kept rather than thrown at once, because the callers that joined must be resumed with the
    // same error.
    starting->error = std::current_exception();
  }
  starting->done = true;
  // Cleared before anyone is resumed, so a caller coming after a failure begins a fresh start.
  if (self->starting_ == starting) self->starting_.reset();
  if (starting->client) {
    // close() may have run during the start, when worker_ did not yet hold this client; it has to
    // be stopped here.
    if (self->closed_) {
      starting->client->stop();
    } else {
      self->worker_ = starting->client;
    }
  }
  for (std::coroutine_handle<> waiting : std::exchange(starting->waiting, {})) {
    detail::resumeOnMainContext(waiting);
  }
  if (starting->error) std::rethrow_exception(starting->error);
  co_return starting->client;
}

Task<std::shared_ptr<WorkerClient>> Core::startWorker(std::filesystem::path executable, std::filesystem::path model,
                                                      std::filesystem::path marker) {
  // The worker's first line tells whether the model loaded. If the worker ends without sending
  // one, expect() throws and the marker stays.
  std::shared_ptr<WorkerClient> client = WorkerClient::start(executable, model.string());
  const Json first = co_await client->expect();
  const Json* ready = member(first, "ready");
  if (ready != nullptr && ready->is_boolean() && ready->get<bool>()) co_return client;
  client->stop();
  // A model that does not load must be downloaded again at the next start.
  std::error_code ignored;
  // Without its marker the model no longer counts as installed, so the next Core begins as waiting
  // or paused.
  std::filesystem::remove(marker, ignored);
  const std::string* error = stringMember(first, "error");
  throw AppError(error != nullptr ? *error : kModelNotLoaded);
}

void Core::relaunch() {
  assertMainContext();
  const std::filesystem::path program = config_.relaunchProgram.empty()
                                            ? bundlePath() / "Contents" / "MacOS" / "Marrowby"
                                            : config_.relaunchProgram;
  // Comes first because it can throw, in which case the app keeps running. The helper waits for
  // this process to vanish, so it does nothing visible until termination completes.
  startRelaunch(program, ::getpid());
  termination_.requestTermination();
}

void Core::stopWorker() {
  // worker_ is emptied as well, so the next question starts a new worker. A start still in
  // progress is not affected.
  if (worker_) std::exchange(worker_, nullptr)->stop();
}

void Core::close() {
  // Set first, so that nothing set off by the cancellations below is published, and a start in
  // progress stops its own client.
  closed_ = true;
  lifetime_->cancel();
  stopRetry();
  if (download_) download_->cancel();
  stopWorker();
}

}  // namespace internal

Assistant::Assistant(LocalState& store, AssistantEvents& events, TerminationRequests& termination,
                     AssistantConfig config) {
  // Filled in before the Core is built, since its constructor already looks for the model.
  if (config.directory.empty()) config.directory = stateDirectory() / "assistant";
  core_ = std::make_shared<internal::Core>(store, events, termination, std::move(config));
}

// Releasing core_ alone would not end the work, because running coroutines hold their own
// references to it.
Assistant::~Assistant() { core_->close(); }

AssistantStatus Assistant::status() const { return core_->status(); }
bool Assistant::wantsLoginItem() const { return core_->wantsLoginItem(); }
void Assistant::loginItemApplied() { core_->loginItemApplied(); }
void Assistant::begin() { core_->begin(); }
void Assistant::pause() { core_->pause(); }
void Assistant::resume() { core_->resume(); }
Task<std::string> Assistant::ask(AssistantQuestion question) { return internal::Core::ask(core_, std::move(question)); }
void Assistant::relaunch() { core_->relaunch(); }
void Assistant::stopWorker() { core_->stopWorker(); }

}  // namespace mb::assistant
