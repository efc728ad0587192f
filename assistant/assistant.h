// Assistant: the app-side assistant on a processor that can run it, and its
// unsupported form elsewhere.
//
// It keeps the phase, progress and message for the page, downloads the model
// from its sources (with resume and verification) while the phase asks for
// it, starts and reuses one worker process, answers one question at a time
// under a watchdog, lets the user pause and resume the download, and
// relaunches the app once a new model is installed. Main context only.
#pragma once

#include <memory>
#include <string>

#include "assistant/assistant_service.h"
#include "assistant/config.h"
#include "base/async/task.h"
#include "base/core/termination.h"
#include "base/state/local_state.h"

namespace mb::assistant {

inline constexpr const char* kNotAvailable = "The assistant is not available yet.";
inline constexpr const char* kStillAnswering = "The assistant is still answering the previous question.";
inline constexpr const char* kModelNotLoaded = "The assistant model could not be loaded.";
inline constexpr const char* kDownloadFailed =
    "The assistant model could not be downloaded. Marrowby will try again later.";

// The assistant's files in its folder.
inline constexpr const char* kModelFile = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr const char* kPartialFile = "qwen2.5-1.5b-instruct-q4_k_m.gguf.download";
inline constexpr const char* kMarkerFile = "model.verified";

namespace internal {
class Core;
}

class Assistant final : public AssistantService {
 public:
  // Chooses the first phase: "unsupported" on a processor that cannot run
  // the model; otherwise "ready" when the model and its marker (holding the
  // expected digest) are in place, else "paused" when the user paused the
  // download, else "waiting". Creates no folder and starts nothing.
  Assistant(LocalState& store, AssistantEvents& events, TerminationRequests& termination, AssistantConfig config);
  // Cancels the download and the timers and stops the worker.
  ~Assistant() override;
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  AssistantStatus status() const override;
  // True in "ready" while the login item has not been applied.
  bool wantsLoginItem() const override;
  // Stores that the login item was applied; throws a failed store write.
  void loginItemApplied() override;
  // At launch: "ready" starts the worker in advance; "waiting" downloads the
  // model after the start delay.
  void begin() override;
  // In "waiting", "downloading" or "error": stores the pause, stops the
  // retry timer, sets "paused" and cancels the download. Throws a failed
  // store write, changing nothing.
  void pause() override;
  // In "paused" or "error": stores the resume, stops the retry timer, sets
  // "waiting" and starts the download. Throws a failed store write.
  void resume() override;
  // Answers one question through the worker and gives the answer's text.
  Task<std::string> ask(AssistantQuestion question) override;
  // Starts the shell that reopens the app once this process has ended, then
  // asks the app to terminate. Throws when the shell cannot start.
  void relaunch() override;
  // Stops the worker process, if one runs, and forgets it.
  void stopWorker() override;

 private:
  std::shared_ptr<internal::Core> core_;  // shared with the service's tasks
};

}  // namespace mb::assistant
