/*
 * Converts both UTF-8 arguments to ICU's UTF-16 strings, compiles the pattern anew on each call
 * and compares the bounds of the first match with the whole text.
 */
#include "base/core/regex.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace mb {

bool matches(std::string_view text, std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString p = icu::UnicodeString::fromUTF8(
      icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(p, 0, status));
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString t = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The matcher refers to `t` without copying it, so `t` must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(t, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return false;
  const int32_t start = matcher->start(status);
  const int32_t end = matcher->end(status);
  // Offsets and length both count UTF-16 units, not bytes. Pattern "b" on "ab" starts at 1, hence
  // false.
  return U_SUCCESS(status) && start == 0 && end == t.length();
}

}  // namespace mb
