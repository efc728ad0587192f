/*
 * Checks outside data of a resumable download and decides, from a response's head alone, how the
 * fetch goes on. A resume record is written as JSON and read back, and its validators supply the
 * If-Range value. responseVerdict runs the answer's Content-Range through the strict parser before
 * it compares sizes. No state is kept, and malformed text comes back as nullopt.
 */
#include "base/net/download_rules.h"

#include <charconv>
#include <utility>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

namespace mb {
namespace {

// Digits only, no sign, no blanks, no overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars stops at the first character it cannot use, so `end` has to reach the end of the
  // text: "12a" yields 12 but is refused. For an unsigned value it takes no minus sign either.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatResumeRecord(const ResumeRecord& record) {
  Json data = {{"url", record.url}, {"offset", record.offset}, {"partial", record.partial}};
  // Empty validators are left out; parseResumeRecord leaves a missing one empty, so both forms
  // mean the same.
  if (!record.etag.empty()) data["etag"] = record.etag;
  if (!record.lastModified.empty()) data["lastModified"] = record.lastModified;
  return writeJson(data);
}

std::optional<ResumeRecord> parseResumeRecord(std::string_view text) {
  Json value;
  try {
    value = jsonObject(text, kMaxResumeRecordBytes);
  } catch (const AppError&) {
    return std::nullopt;
  }
  const std::string* url = stringMember(value, "url");
  const std::string* partial = stringMember(value, "partial");
  const Json* offset = member(value, "offset");
  if (url == nullptr || partial == nullptr || offset == nullptr || !offset->is_number_integer()) return std::nullopt;
  ResumeRecord record;
  record.url = *url;
  record.partial = *partial;
  record.offset = offset->get<std::int64_t>();
  // A missing validator keeps its empty default, but one of another type, such as a number,
  // discards the whole record.
  for (auto [key, field] : {std::pair{"etag", &record.etag}, std::pair{"lastModified", &record.lastModified}}) {
    const Json* item = member(value, key);
    if (item == nullptr) continue;
    if (!item->is_string()) return std::nullopt;
    *field = item->get<std::string>();
  }
  return record;
}

bool isWeakEntityTag(std::string_view tag) { return tag.starts_with("W/"); }

std::optional<std::string> ifRangeValidator(const ResumeRecord& record) {
  if (!record.etag.empty() && !isWeakEntityTag(record.etag)) return record.etag;
  if (!record.lastModified.empty()) return record.lastModified;
  return std::nullopt;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const auto total = decimal(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

ResponseVerdict responseVerdict(const ResponseHead& head, std::optional<std::int64_t> resumedAt,
                                std::int64_t expected) {
  // A range that does not continue the partial file exactly: the server no
  // longer has those bytes.
  if (resumedAt && head.status == 416) return ResponseVerdict::staleResume;
  if (resumedAt && head.status == 206) {
    const std::optional<ContentRange> range =
        head.contentRange ? parseContentRange(*head.contentRange) : std::nullopt;
    const auto size = static_cast<std::uint64_t>(expected);
    // With 1000 bytes expected and 400 held, only 400-999/1000 passes; a 206 without a readable
    // Content-Range is stale too. Adding one to `last` cannot wrap, since the parser requires it
    // to be below the total.
    if (!range || range->first != static_cast<std::uint64_t>(*resumedAt) || range->last + 1 != size ||
        range->total != size) {
      return ResponseVerdict::staleResume;
    }
  }
  if (head.status != 200 && head.status != 206) return ResponseVerdict::failed;
  if (head.status == 206 && !resumedAt) return ResponseVerdict::sizeMismatch;
  // The body starts at the resume offset of a range, else at the first byte;
  // compared by subtraction, so no declared length can overflow the sum.
  const std::int64_t start = head.status == 206 ? *resumedAt : 0;
  // Resuming at 400 of 1000 needs a declared 600, but a 200 needs the full 1000 even when a range
  // was asked for. An undeclared length skips the test.
  if (head.contentLength >= 0 && head.contentLength != expected - start) return ResponseVerdict::sizeMismatch;
  return head.status == 206 ? ResponseVerdict::continues : ResponseVerdict::fromStart;
}

}  // namespace mb
