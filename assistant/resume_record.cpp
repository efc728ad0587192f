/*
 * Converts between a ResumeRecord and its JSON text, and reads a server's Content-Range value.
 * Both readers take outside data and answer malformed input with nullopt. A record goes through
 * the JSON helpers and then a check of each member's type, while a range is cut at its separators
 * and each piece is read by the same strict number reader.
 */
#include "assistant/resume_record.h"

#include <charconv>
#include <utility>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

namespace mb::assistant {
namespace {

// Digits only, no sign, no blanks, no overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12x" would pass as 12 without
  // the end check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatResumeRecord(const ResumeRecord& record) {
  return writeJson(Json{{"url", record.url},
                        {"bytes", record.bytes},
                        {"etag", record.etag},
                        {"lastModified", record.lastModified}});
}

std::optional<ResumeRecord> parseResumeRecord(std::string_view text) {
  Json value;
  try {
    value = jsonObject(text, kMaxResumeRecord);
  } catch (const AppError&) {
    return std::nullopt;
  }
  const std::string* url = stringMember(value, "url");
  const Json* bytes = member(value, "bytes");
  if (url == nullptr || bytes == nullptr || !bytes->is_number_unsigned()) return std::nullopt;
  ResumeRecord record{*url, bytes->get<std::uint64_t>(), "", ""};
  // A missing validator stays "", but one of the wrong type rejects the whole record.
  for (auto [key, field] : {std::pair{"etag", &record.etag}, std::pair{"lastModified", &record.lastModified}}) {
    const Json* item = member(value, key);
    if (item == nullptr) continue;
    if (!item->is_string()) return std::nullopt;
    *field = item->get<std::string>();
  }
  return record;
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
  // The last position is inclusive: "bytes 100-199/200" passes, while 100-200/200 does not. An
  // unknown total, "*", has already failed as a number.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace mb::assistant
