// The session file's decoder on arbitrary bytes; a configuration it decodes
// must encode and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "vpn/session_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mb::vpn::HelperConfiguration configuration;
  try {
    configuration = mb::vpn::configurationFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  std::string encoded;
  try {
    encoded = mb::writeJson(mb::vpn::toJson(configuration));
  } catch (const std::exception&) {
    return 0;  // text that is not UTF-8 decodes but is never written
  }
  const mb::vpn::HelperConfiguration again = mb::vpn::configurationFromBytes(encoded);
  if (again.token != configuration.token || !(again.parent == configuration.parent) ||
      !(again.node == configuration.node) || again.version != configuration.version) {
    __builtin_trap();
  }
  return 0;
}
