// The worker's line protocol: one compact JSON object per line, both ways.
//
// App to worker: {"system": string, "user": string, "maxTokens": number}.
// Worker to app: {"ready": true} or {"error": text} once at start-up, then
// {"text": answer} or {"error": text} for each request line, in order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json_util.h"

namespace mb::assistant {

inline constexpr const char* kInvalidRequest = "Invalid assistant request.";

// The answer limit in tokens the worker uses when a request gives none (or
// gives something that is not an integral number), and its range.
inline constexpr int kDefaultMaxTokens = 120;
inline constexpr int kMaxTokensCeiling = 200;

// One question as the worker reads it.
struct WorkerRequest {
  std::string system;
  std::string user;
  int maxTokens = kDefaultMaxTokens;  // already clamped to 1..200
};

// Reads one request line (its terminator removed). The line must be a
// non-empty JSON object with a string "system" and a string "user"; anything
// else is nullopt. "maxTokens" counts only as an integral JSON number: below
// 2 it becomes 1, from 200 up 200; otherwise the default.
std::optional<WorkerRequest> parseWorkerRequest(std::string_view line);

// The request line the app writes: the object and its line feed.
std::string requestLine(const std::string& system, const std::string& user, int maxTokens);

// One reply or start-up line: the compact object and its line feed.
std::string replyLine(const Json& object);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal
// subpart (Unicode's recommended practice), so a character cut after its
// second byte (E2 82) becomes a single U+FFFD.
std::string repairUtf8(std::string_view bytes);

// The text of an answer: the collected bytes repaired, then stripped of
// Unicode white space (line breaks included) at both ends.
std::string answerText(std::string_view collected);

// Splits the worker's standard input into request lines (LF or CRLF; a last
// line without LF counts once the input ends). A line longer than
// kMaxRequestLine is not kept: it comes out as an empty line, which the
// worker refuses like any invalid request, so each line still gets exactly
// one reply.
class RequestReader {
 public:
  // The app's own requests are at most 2000 + 4000 bytes of text, six times
  // that when every byte is escaped; a megabyte leaves room and still bounds
  // what the worker holds.
  static constexpr std::size_t kMaxRequestLine = 1048576;

  void feed(std::string_view chunk);
  // The next complete line, without its terminator.
  std::optional<std::string> next();
  // At the end of the input: the unterminated rest, when there is one.
  std::optional<std::string> finish();

 private:
  std::string buffer_;        // bytes after the last line feed taken
  std::size_t scanned_ = 0;   // bytes of buffer_ known to hold no line feed
  bool oversized_ = false;    // the current line passed the limit; skip to its LF
};

// Splits the worker's standard output into replies, as the client does: each
// line that parses as a JSON object is a reply, any other line is dropped.
class ReplyReader {
 public:
  // A reply is at most a 16 KiB answer escaped; a worker that sends a
  // megabyte without a line feed is broken and gets stopped.
  static constexpr std::size_t kMaxBuffer = 1048576;

  // Appends a chunk and moves every complete reply to `replies`. False, with
  // nothing split, when the unsplit bytes now exceed kMaxBuffer.
  bool append(std::string_view chunk, std::vector<Json>& replies);

 private:
  std::string buffer_;  // bytes after the last line feed
};

}  // namespace mb::assistant
