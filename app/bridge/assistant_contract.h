// The assistant's operations as the page sees them: its status as JSON, a
// question from the page's arguments, and the answer.
#pragma once

#include <string>

#include "assistant/assistant_service.h"
#include "base/core/json_util.h"

namespace mb::bridge {

// {"eligible", "reason", "phase", "percent", "message", "sizeMB"}.
Json assistantStatusJson(const assistant::AssistantStatus& status);

// {"system", "user", "maxTokens"} as found: a member of another type is
// handed on as absent, so the service reports the sentence of the rule it
// breaks in the order it checks them (its phase comes first).
assistant::AssistantQuestion assistantQuestion(const Json& args);

// {"text": the answer}.
Json assistantAnswerJson(const std::string& text);

}  // namespace mb::bridge
