/*
 * Reads and writes two Booleans straight through to the state store, caching nothing, so a getter
 * reflects the store's value at the time of the call.
 */
#include "assistant/assistant_settings.h"

namespace mb::assistant {
namespace {

constexpr const char* kPaused = "assistantPaused";
constexpr const char* kLoginApplied = "assistantLoginApplied";

// A missing key or another JSON type, such as 1, reads as false.
bool isTrue(const Json& store, const char* key) {
  const Json* value = member(store, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

bool AssistantSettings::paused() const { return isTrue(store_.value(), kPaused); }

void AssistantSettings::setPaused(bool paused) { store_.set(kPaused, Json(paused)); }

bool AssistantSettings::loginApplied() const { return isTrue(store_.value(), kLoginApplied); }

void AssistantSettings::setLoginApplied() { store_.set(kLoginApplied, Json(true)); }

}  // namespace mb::assistant
