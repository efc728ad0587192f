// The app's side: the worker's output split into replies, in chunks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "assistant/line_protocol.h"

// Feeds the input to one ReplyReader in slices of 1 to 128 bytes, sized by the first byte, which
// is also part of the input, until append returns false. The replies gathered by then must be JSON
// objects, no more of them than line feeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t chunk = size > 0 ? 1 + data[0] % 128 : 1;
  mb::assistant::ReplyReader reader;
  std::vector<mb::Json> replies;
  for (std::size_t at = 0; at < size; at += chunk) {
    if (!reader.append(bytes.substr(at, chunk), replies)) break;
  }
  for (const mb::Json& reply : replies) {
    if (!reply.is_object()) __builtin_trap();
  }
  if (replies.size() > static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'))) __builtin_trap();
  return 0;
}
