// The control client's reading of a helper reply (status from the first two
// bytes, body from the rest): it gives an object or throws one sentence.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "vpn/control_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = (data[0] << 8) | data[1];
  try {
    const mb::Json reply = mb::vpn::interpretControlReply(status, std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    if (!reply.is_object() || status != 200) __builtin_trap();
    mb::vpn::requireReplyFromPeer(reply, 4242);
    if (reply.at("pid") != 4242) __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
