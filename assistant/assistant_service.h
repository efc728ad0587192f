// What the app core needs of the assistant.
#pragma once

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb::assistant {

// Told of each new assistant status.
class AssistantEvents {
 public:
  virtual ~AssistantEvents() = default;
  virtual void assistantChanged(const Json& status) = 0;
};

class AssistantService {
 public:
  virtual ~AssistantService() = default;

  // {"eligible","reason","phase","percent","message","sizeMB"}.
  virtual Json status() const = 0;
  // True when the phase is "ready" and the login item was not applied yet.
  virtual bool wantsLoginItem() const = 0;
  virtual void begin() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual Task<Json> ask(Json request) = 0;
  // Starts the shell that reopens the app once this process has ended, then
  // asks the app to terminate.
  virtual void relaunch() = 0;
  // Stops the worker process, if one runs, and forgets it.
  virtual void stopWorker() = 0;
};

// Until the assistant lands: reported as unsupported, as on a processor
// without the needed instructions.
class UnavailableAssistant final : public AssistantService {
 public:
  static constexpr const char* kUnavailable = "The assistant is not available yet.";

  Json status() const override;
  bool wantsLoginItem() const override;
  void begin() override;
  void pause() override;
  void resume() override;
  Task<Json> ask(Json request) override;
  void relaunch() override;
  void stopWorker() override;
};

}  // namespace mb::assistant
