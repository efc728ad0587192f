// The helper status reader on arbitrary bytes: it never throws on a JSON
// value, and what it reads is written and read back to the same status.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "vpn/helper_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mb::Json reply;
  try {
    reply = mb::parseJsonValue(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const mb::vpn::HelperStatus status = mb::vpn::helperStatusFromJson(reply);
  std::string encoded;
  try {
    encoded = mb::writeJson(mb::vpn::toJson(status));
  } catch (const std::exception&) {
    return 0;  // text that is not UTF-8 reads but is never written
  }
  if (!(mb::vpn::helperStatusFromJson(mb::parseJson(encoded)) == status)) __builtin_trap();
  if (status.ready() && !(status.connected && status.probeAuthenticated)) __builtin_trap();
  return 0;
}
