// The resumable download's small formats of outside data: the side file it
// keeps on disk for an interrupted transfer, the Content-Range value a
// server answers a range with, which validator may guard a range, and what
// a response's head means for the fetch.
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

// What the verdict below reads of a response's head.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> contentRange;  // the Content-Range value, when sent
  std::int64_t contentLength = -1;          // the declared body length in bytes, -1 when undeclared
};

// What a fetch does with a response, decided before any body byte.
enum class ResponseVerdict {
  fromStart,     // 200: the whole file, written from the partial file's start
  continues,     // 206: the rest of the file, appended to the partial file
  staleResume,   // the server no longer has the partial file's bytes: drop them and fetch afresh
  failed,        // the caller's "failed" sentence
  sizeMismatch,  // the caller's "size mismatch" sentence
};

// The verdict on `head` for a file of `expected` bytes, fetched afresh
// (`resumedAt` nullopt) or resumed after the `resumedAt` bytes the partial
// file holds. The rules, in order:
// - a resumed fetch answered 416, or 206 with a Content-Range other than
//   exactly the rest of the file, is stale;
// - a final status other than 200 or 206 failed;
// - a 206 that no range asked for does not have the expected size;
// - a declared length must end the body at exactly `expected` bytes;
// - else 200 starts from the first byte and 206 continues.
ResponseVerdict responseVerdict(const ResponseHead& head, std::optional<std::int64_t> resumedAt,
                                std::int64_t expected);

}  // namespace mb
