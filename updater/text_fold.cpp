/*
 * Converts UTF-8 to ICU's UTF-16 strings, folds or cuts there, and converts back, keeping no state
 * of its own between calls; when ICU gives no normaliser or break iterator, the functions fall
 * back to a weaker result instead of failing.
 */
#include "updater/text_fold.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/core/ascii.h"

namespace mb::updater {
namespace {

icu::UnicodeString fromUtf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string foldName(std::string_view utf8) {
  // ASCII is its own decomposition, and its lower case is plain ASCII.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return asciiLower(utf8);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = fromUtf8(utf8);
  // U+00C9 becomes E and U+0301, then e and U+0301, the same as decomposed input gives.
  if (U_SUCCESS(status)) text = nfd->normalize(text, status);
  // With no normaliser the lower case alone still folds letter case.
  text.toLower(icu::Locale::getRoot());
  return toUtf8(text);
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
  icu::UnicodeString text = fromUtf8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return std::string(utf8);
  it->setText(text);
  int32_t end = it->first();
  // With clusters ending at 2, 3 and 4, a count of 2 leaves end at 3. A count of 0 keeps end at 0
  // and returns an empty text.
  for (std::size_t n = 0; n < count; ++n) {
    const int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return toUtf8(text);
    end = next;
  }
  return toUtf8(text.tempSubString(0, end));
}

}  // namespace mb::updater
