// The helper's control protocol, as pure functions: framing of the
// request head, its parse (request line, headers, bodies, the bearer token in
// constant time) and the exact bytes of a response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json_util.h"

namespace mb::helper {

// A request head is at most this many bytes, its blank line included: the
// app's requests are a few hundred bytes.
inline constexpr std::size_t kMaxRequestHead = 8192;

inline constexpr const char* kBodiesRefused = "Control request bodies are not accepted.";
inline constexpr const char* kInvalidRequest = "Invalid HTTP request.";
inline constexpr const char* kInvalidHeader = "Invalid HTTP header.";
inline constexpr const char* kDuplicateHeader = "Duplicate HTTP header.";
inline constexpr const char* kUnauthorized = "Unauthorized native VPN control request.";
inline constexpr const char* kUnknownRequest = "Unknown VPN control request.";
inline constexpr const char* kRequestTooLarge = "Request too large.";

// What the bytes received so far call for.
enum class Framing {
  needMore,   // no blank line yet: read again (or close at the end of input)
  tooLarge,   // more than kMaxRequestHead bytes: 413
  hasBody,    // bytes after the blank line: 400
  complete,   // exactly one head: parse it
};
Framing frame(std::string_view received);

// An authenticated request, or the refusal to send.
struct ControlRequest {
  std::string method;
  std::string path;
};
struct ControlRefusal {
  int code = 400;
  std::string message;
};
struct ParsedRequest {
  std::optional<ControlRequest> request;  // set when authenticated
  ControlRefusal refusal;                 // otherwise
};

// Parses one complete head and checks "Bearer <token>" in constant time.
// Refusals in this order: the request line, each header line, bodies, the
// token.
ParsedRequest parseRequest(std::string_view head, std::string_view token);

// True when the two byte strings are equal; the time taken depends only on
// their lengths.
bool constantTimeEqual(std::string_view presented, std::string_view expected);

// The whole response: status line, the four headers in their fixed order,
// and the body written with sorted keys ("{}" when it cannot be written).
std::string responseBytes(int code, const Json& body);

}  // namespace mb::helper
