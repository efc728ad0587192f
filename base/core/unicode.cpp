/*
 * Decodes UTF-8 with ICU, where a malformed sequence comes back as a negative code point, and each
 * caller gives that its own meaning: validation fails, trimming stops, and the white-space search
 * passes over it. Both trimming functions share one template that narrows a byte range from each
 * end and copies it unchanged. Replacement and grapheme counting go through UTF-16 instead.
 */
#include "base/core/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mb {
namespace {

bool isWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Decodes the code point at `i`; invalid bytes decode as a negative value.
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  while (i < length) {
    if (next(bytes, i) < 0) return false;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view bytes) {
  // Valid text is copied as it is; the round trip through UTF-16 runs only when something has to
  // be replaced.
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

std::size_t graphemeCount(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Creating an iterator loads its rules; one per thread is reused.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(created) : nullptr;
  }();
  // Without an iterator the count falls back to code points, so "e" followed by U+0301 counts 2
  // instead of 1.
  if (!it) return static_cast<std::size_t>(text.countChar32());
  it->setText(text);
  std::size_t count = 0;
  // first() is the boundary at 0 and is not counted; each later boundary closes one cluster. "ab"
  // gives 1, 2, DONE, so 2; empty text gives 0.
  for (int32_t p = it->first(); (p = it->next()) != icu::BreakIterator::DONE;) ++count;
  return count;
}

// The text without the characters that `strip` picks at both ends.
template <typename Strip>
std::string trimIf(std::string_view utf8, Strip strip) {
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t start = 0;
  while (start < length) {
    int32_t i = start;
    UChar32 c = next(utf8, i);
    if (c < 0 || !strip(c)) break;
    // Advances only past a stripped character, so the one that ends the loop is kept.
    start = i;
  }
  int32_t end = length;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    // U8_PREV does not read before `start`, so the two scans cannot overlap.
    U8_PREV(reinterpret_cast<const uint8_t*>(utf8.data()), start, i, c);
    if (c < 0 || !strip(c)) break;
    end = i;
  }
  return std::string(utf8.substr(start, end - start));
}

std::string trimWhitespace(std::string_view utf8) { return trimIf(utf8, isWhiteSpace); }

std::string trimSpacesAndTabs(std::string_view utf8) {
  return trimIf(utf8, [](UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; });
}

bool containsWhitespace(std::string_view utf8) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(utf8.size())) {
    const UChar32 c = next(utf8, i);
    if (c >= 0 && isWhiteSpace(c)) return true;
  }
  return false;
}

// An invalid byte stops the trim, so text holding one is not all white space.
bool isAllWhitespace(std::string_view utf8) { return trimWhitespace(utf8).empty(); }

}  // namespace mb
