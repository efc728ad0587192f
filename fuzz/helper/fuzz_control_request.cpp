// The control server's framing and request parse on arbitrary bytes: a head
// it accepts must name a method and path without blanks, and its response
// must be well formed for any code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string token(64, 'a');
  if (mb::helper::frame(bytes) != mb::helper::Framing::complete) return 0;
  const mb::helper::ParsedRequest parsed = mb::helper::parseRequest(bytes, token);
  if (parsed.request) {
    if (parsed.request->method.empty() || parsed.request->path.find(' ') != std::string::npos) __builtin_trap();
  } else if (parsed.refusal.code != 400 && parsed.refusal.code != 401) {
    __builtin_trap();
  }
  const std::string response = mb::helper::responseBytes(parsed.refusal.code, mb::Json{{"message", std::string(bytes)}});
  if (response.find("\r\n\r\n") == std::string::npos) __builtin_trap();
  return 0;
}
