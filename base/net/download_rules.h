// The resumable download's small formats of outside data: the side file it
// keeps on disk for an interrupted transfer, the Content-Range value a
// server answers a range with, and which validator may guard a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

// A record holds an address, an offset, two header values and a file name;
// anything longer is not one of ours.
inline constexpr std::size_t kMaxResumeRecordBytes = 16384;

// What the side file remembers of an interrupted transfer. The text is a
// JSON object {"url", "offset", "partial", "etag"?, "lastModified"?}; side
// files written before the weak-tag rule hold one of the two validators
// and read the same way.
struct ResumeRecord {
  std::string url;           // the address the bytes came from
  std::int64_t offset = 0;   // bytes in the partial file
  std::string etag;          // the server's strong ETag, "" when none
  std::string lastModified;  // the server's Last-Modified, "" when none
  std::string partial;       // the partial file's name, in the side file's folder

  bool operator==(const ResumeRecord&) const = default;
};

std::string formatResumeRecord(const ResumeRecord& record);
// nullopt for anything that is not such an object: a string "url" and
// "partial", an integral "offset", string validators where present.
std::optional<ResumeRecord> parseResumeRecord(std::string_view text);

// Whether an entity tag is weak ("W/" before the quoted tag).
bool isWeakEntityTag(std::string_view tag);

// The If-Range value that guards a range of these bytes: the strong ETag,
// else the Last-Modified date; nullopt when there is neither. A weak tag is
// never sent: it cannot say that the bytes are the same (RFC 9110 13.1.5).
std::optional<std::string> ifRangeValidator(const ResumeRecord& record);

// A Content-Range value "bytes FIRST-LAST/TOTAL" (RFC 9110 14.4), strictly:
// digits only, FIRST <= LAST < TOTAL.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace mb
