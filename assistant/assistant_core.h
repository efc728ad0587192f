// internal::Core: the assistant service itself. `Assistant` (assistant.h)
// is its public face and owns it; its tasks hold it by a shared pointer and
// find it closed when the service is gone. The worker side lives in
// service.cpp, the model acquisition in acquisition.cpp.
#pragma once

#include <coroutine>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assistant/assistant.h"
#include "assistant/assistant_settings.h"
#include "assistant/worker_client.h"
#include "base/async/attempt_guard.h"
#include "base/async/cancel.h"
#include "base/async/generation.h"
#include "base/net/resumable_download.h"

namespace mb::assistant::internal {

// A worker start in progress, shared by every caller that needs the worker.
struct Starting {
  bool done = false;
  std::shared_ptr<WorkerClient> client;  // on success
  std::exception_ptr error;              // on failure
  std::vector<std::coroutine_handle<>> waiting;  // callers other than the starter
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(LocalState& store, AssistantEvents& events, TerminationRequests& termination, AssistantConfig config);

  AssistantStatus status() const;
  bool wantsLoginItem() const;
  void loginItemApplied();
  void begin();
  void pause();
  void resume();
  void relaunch();
  void stopWorker();
  // Ends every activity; the tasks still running see `closed_` and return.
  void close();

  static Task<std::string> ask(std::shared_ptr<Core> self, AssistantQuestion question);

 private:
  friend class AnsweringGuard;

  // service.cpp
  void publish();
  static Task<void> warmUp(std::shared_ptr<Core> self);
  static Task<void> fetchAfterDelay(std::shared_ptr<Core> self);
  static Task<std::shared_ptr<WorkerClient>> loadedWorker(std::shared_ptr<Core> self);
  static Task<std::shared_ptr<WorkerClient>> startWorker(std::filesystem::path executable,
                                                         std::filesystem::path model,
                                                         std::filesystem::path marker);

  // acquisition.cpp
  static Task<void> fetch(std::shared_ptr<Core> self);
  static Task<bool> verifyAndInstall(std::shared_ptr<Core> self, AttemptGuard acquisition,
                                     std::filesystem::path partial);
  static Task<void> retryAfterDelay(std::shared_ptr<Core> self, std::shared_ptr<CancelToken> timer);
  void progress(double percent);
  void install() const;
  void armRetry();
  void stopRetry();
  // A guard on the acquisition as it is now: it closes with the service and
  // is superseded by the next pause.
  AttemptGuard acquisition() const { return AttemptGuard(lifetime_, pauses_, pauses_.value()); }

  std::filesystem::path file(const char* name) const { return config_.directory / name; }

  AssistantSettings settings_;
  AssistantEvents& events_;
  TerminationRequests& termination_;
  const AssistantConfig config_;

  Phase phase_ = Phase::unsupported;
  double percent_ = 0;   // download progress, 0 to 100
  std::string message_;  // set only with Phase::error
  std::shared_ptr<ResumableDownload> download_;  // the model download in progress
  std::shared_ptr<CancelToken> retry_;           // the pending retry round
  Generation pauses_;                            // raised by every pause of the acquisition
  std::shared_ptr<WorkerClient> worker_;         // the current worker
  std::shared_ptr<Starting> starting_;           // the worker start in progress
  bool answering_ = false;                        // a question is being answered
  bool closed_ = false;                           // the service is gone
  std::shared_ptr<CancelToken> lifetime_;        // cancelled by close(); the guards' lifetime
};

}  // namespace mb::assistant::internal
