// The assistant's two keys in the state store.
#pragma once

#include "base/state/local_state.h"

namespace mb::assistant {

class AssistantSettings {
 public:
  explicit AssistantSettings(LocalState& store) : store_(store) {}

  // "assistantPaused": the user paused the model download.
  bool paused() const;
  // Stores the Boolean; throws when the store cannot be written.
  void setPaused(bool paused);

  // "assistantLoginApplied": the app has turned the login item on for the
  // assistant. Only the Boolean true counts.
  bool loginApplied() const;
  // Stores true; throws when the store cannot be written.
  void setLoginApplied();

 private:
  LocalState& store_;
};

}  // namespace mb::assistant
