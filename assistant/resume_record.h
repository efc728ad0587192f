// The download's small formats of outside data: the resume record it keeps
// on disk and the Content-Range value a server sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mb::assistant {

// A record holds an address and two header values; anything longer is
// not one of ours.
inline constexpr std::size_t kMaxResumeRecord = 16384;

// What the side file remembers of an interrupted transfer.
struct ResumeRecord {
  std::string url;            // the address the bytes came from
  std::uint64_t bytes = 0;    // how many bytes the destination holds
  std::string etag;           // the server's ETag, "" when it sent none
  std::string lastModified;   // the server's Last-Modified, "" when none

  bool operator==(const ResumeRecord&) const = default;
};

// The side file's text (a JSON object), and its reading: nullopt for
// anything that is not such an object with a string "url", an integral
// "bytes" and optional string validators.
std::string formatResumeRecord(const ResumeRecord& record);
std::optional<ResumeRecord> parseResumeRecord(std::string_view text);

// A Content-Range value "bytes FIRST-LAST/TOTAL" (RFC 9110), strictly.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace mb::assistant
