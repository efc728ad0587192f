/*
 * Takes a control request from raw bytes to an authenticated method and path, and turns a status
 * and JSON body into response bytes. The caller gathers input and passes all of it to frame each
 * time, since nothing is kept between calls. Only a head that frame calls complete should go to
 * parseRequest, which returns either the request or the first refusal it meets.
 */
#include "helper/control_protocol.h"

#include <set>
#include <vector>

#include "base/core/ascii.h"
#include "base/core/unicode.h"

namespace mb::helper {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The pieces are views into text, which must outlive them. There is at least one piece, even for
// empty text, so callers may read the first unchecked. The separator must not be empty, or start
// would never advance.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

ParsedRequest refuse(int code, const char* message) { return ParsedRequest{std::nullopt, ControlRefusal{code, message}}; }

}  // namespace

Framing frame(std::string_view received) {
  // Size is checked first, so even a finished head is refused above 8192 bytes; exactly 8192
  // passes.
  if (received.size() > kMaxRequestHead) return Framing::tooLarge;
  const std::size_t end = received.find(kHeadEnd);
  if (end == std::string_view::npos) return Framing::needMore;
  // "GET / HTTP/1.1" and its blank line end at 14 + 4 = 18: 18 bytes received are complete, 19
  // have a body.
  return end + kHeadEnd.size() == received.size() ? Framing::complete : Framing::hasBody;
}

bool constantTimeEqual(std::string_view presented, std::string_view expected) {
  // Seeding with the lengths keeps "ab" and "ab" plus a NUL byte unequal, though the shorter is
  // padded with zeros below. The loop has no early exit, so its time does not show where the bytes
  // differ.
  std::size_t difference = presented.size() ^ expected.size();
  const std::size_t longest = std::max(presented.size(), expected.size());
  for (std::size_t i = 0; i < longest; ++i) {
    const auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    difference |= static_cast<std::size_t>(a ^ b);
  }
  return difference == 0;
}

ParsedRequest parseRequest(std::string_view head, std::string_view token) {
  // The repaired copy must stay in this local, because lines and words are views into it.
  const std::string text = replaceInvalidUtf8(head);
  const std::vector<std::string_view> lines = splitAt(text, "\r\n");

  // The request line: three words at single or repeated blanks.
  std::vector<std::string_view> words;
  for (std::string_view word : splitAt(lines[0], " ")) {
    if (!word.empty()) words.push_back(word);
  }
  if (words.size() != 3 || words[2] != "HTTP/1.1") return refuse(400, kInvalidRequest);

  // Header names are lower-cased but not trimmed; values are trimmed.
  std::set<std::string> seen;
  std::optional<std::string> authorization, contentLength;
  bool transferEncoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return refuse(400, kInvalidHeader);
    std::string name = asciiLower(lines[i].substr(0, colon));
    // Refusing any repeated name, whatever its case, leaves no question of which value counts.
    if (!seen.insert(name).second) return refuse(400, kDuplicateHeader);
    std::string value = trimSpacesAndTabs(lines[i].substr(colon + 1));
    if (name == "authorization") authorization = std::move(value);
    else if (name == "content-length") contentLength = std::move(value);
    else if (name == "transfer-encoding") transferEncoding = true;
  }
  // Only the exact value "0" passes as a content length; "00" or an empty value is refused.
  if (transferEncoding || (contentLength && *contentLength != "0")) return refuse(400, kBodiesRefused);

  const std::string expected = "Bearer " + std::string(token);
  // A missing header is compared as empty text, which cannot equal a string that starts with
  // "Bearer ".
  if (!constantTimeEqual(authorization.value_or(""), expected)) return refuse(401, kUnauthorized);
  return ParsedRequest{ControlRequest{std::string(words[0]), std::string(words[1])}, {}};
}

std::string responseBytes(int code, const Json& body) {
  std::string json;
  try {
    json = writeJson(body);
  } catch (...) {
    // Replaced before the length is taken, so Content-Length always counts the bytes sent.
    json = "{}";
  }
  std::string bytes = "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Error") + "\r\n";
  bytes += "Content-Type: application/json\r\n";
  bytes += "Content-Length: " + std::to_string(json.size()) + "\r\n";
  bytes += "Connection: close\r\n";
  bytes += "Cache-Control: no-store\r\n\r\n";
  bytes += json;
  return bytes;
}

}  // namespace mb::helper
