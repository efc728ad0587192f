// A page message body as the bridge receives it: its lone surrogates
// rewritten, parsed with the depth limit, accepted, answered by its id when
// it is not, or dropped.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/bridge/message.h"
#include "base/core/app_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The rewrite keeps the length, is done once for all, and leaves text that
  // already parses as it is.
  const std::string rewritten = mb::replaceLoneSurrogates(bytes);
  if (rewritten.size() != bytes.size() || mb::replaceLoneSurrogates(rewritten) != rewritten) {
    __builtin_trap();
  }
  try {
    (void)mb::parseJsonValue(bytes);
    if (rewritten != bytes) __builtin_trap();
  } catch (const mb::AppError&) {
  }
  mb::Json body;
  try {
    body = mb::bridge::parsePageJson(bytes);
  } catch (const mb::AppError&) {
    return 0;
  }
  static const std::set<std::string> pending{"1", "busy"};
  // Had the rest of the body been unreadable, its id would be answered with
  // the failure, or dropped as a request would be.
  if (const mb::Json* id = mb::member(body, "id")) {
    auto idText = mb::bridge::acceptUnreadable(*id, pending);
    if (idText && (pending.count(*idText) != 0 || !mb::bridge::failureReply(*id, mb::bridge::kUnreadableRequest))) {
      __builtin_trap();
    }
  }
  auto request = mb::bridge::acceptMessage(body, pending);
  if (!request) return 0;
  if (request->method.size() > mb::bridge::kMaxMethodBytes || !request->args.is_object() ||
      pending.count(request->idText) != 0) {
    __builtin_trap();
  }
  // An accepted id always makes a reply, whatever the result or the
  // sentence holds.
  auto reply = mb::bridge::successReply(request->id, request->args);
  auto failure = mb::bridge::failureReply(request->id, request->method);
  if (!reply || !failure) __builtin_trap();
  (void)mb::bridge::eventScript(request->method, request->args);
  return 0;
}
