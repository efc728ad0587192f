// What the app core needs of the assistant: its status, its events, a
// question, and the service's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/task.h"

namespace mb::assistant {

enum class Phase {
  unsupported,  // this processor cannot run the assistant
  ready,        // the model is installed; questions are answered
  waiting,      // the model is missing and a download is due
  downloading,  // a source is being downloaded
  verifying,    // the downloaded file is being checked and installed
  restart,      // the model is installed; the app must restart to use it
  paused,       // the user paused the download
  error,        // the last download round failed; the message says why
};

// The phase's name on the page ("unsupported", "ready", ...).
const char* phaseName(Phase phase);

struct AssistantStatus {
  bool eligible = false;
  std::string reason;  // "processor" when the processor is not supported, else ""
  Phase phase = Phase::unsupported;
  double percent = 0;  // download progress, 0 to 100
  std::string message;  // a sentence for the user, set only with Phase::error
  std::int64_t sizeMB = 0;  // the model's download size in megabytes

  bool operator==(const AssistantStatus&) const = default;
};

// What the assistant tells the app: each published status.
class AssistantEvents {
 public:
  virtual ~AssistantEvents() = default;
  virtual void assistantChanged(const AssistantStatus& status) = 0;
};

// One question as the page asked it. The service checks it after its phase,
// so the bridge hands over what it found without judging it.
struct AssistantQuestion {
  std::optional<std::string> system;  // nullopt when the page gave no string
  std::optional<std::string> user;    // nullopt when the page gave no string
  // The answer limit when the page gave an integral number (saturated to
  // this type's range), else nullopt.
  std::optional<std::int64_t> maxTokens;
};

class AssistantService {
 public:
  virtual ~AssistantService() = default;

  virtual AssistantStatus status() const = 0;
  // True when the phase is "ready" and the login item was not applied yet.
  virtual bool wantsLoginItem() const = 0;
  // Notes that the app turned the login item on for the assistant.
  virtual void loginItemApplied() = 0;
  virtual void begin() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The answer's text.
  virtual Task<std::string> ask(AssistantQuestion question) = 0;
  // Starts the shell that reopens the app once this process has ended, then
  // asks the app to terminate.
  virtual void relaunch() = 0;
  // Stops the worker process, if one runs, and forgets it.
  virtual void stopWorker() = 0;
};

}  // namespace mb::assistant
