// Strict readers of the JSON fields of the VPN's own files and replies.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

namespace mb::vpn::detail {

// A required integer member that fits T exactly; a missing key, another
// type (a fraction included) or a value out of range is a decoding error.
template <typename T>
T integerField(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) throw JsonSyntaxError();
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw JsonSyntaxError();
    return static_cast<T>(v);
  }
  const auto v = value->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) throw JsonSyntaxError();
  if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    throw JsonSyntaxError();
  }
  return static_cast<T>(v);
}

// A required string member.
inline const std::string& stringField(const Json& object, const char* key) {
  const std::string* value = stringMember(object, key);
  if (value == nullptr) throw JsonSyntaxError();
  return *value;
}

// A required number member (integer or with a fraction).
inline double numberField(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) throw JsonSyntaxError();
  return value->get<double>();
}

}  // namespace mb::vpn::detail
