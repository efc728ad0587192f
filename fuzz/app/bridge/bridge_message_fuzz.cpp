// A page message body as the bridge receives it: parsed with the depth
// limit, accepted or dropped, and answered.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "app/bridge/message.h"
#include "base/core/app_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mb::Json body;
  try {
    body = mb::parseJson(bytes);
  } catch (const mb::AppError&) {
    return 0;
  }
  static const std::set<std::string> pending{"1", "busy"};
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
