#include "legacy/chromium_text.h"

#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>

#include "legacy/log_format.h"
#include "legacy/refusal.h"

namespace mb::legacy {
namespace {

enum Encoding : unsigned char { kUtf16 = 0, kLatin1 = 1 };

}  // namespace

bool isKnownName(std::string_view name) {
  return std::find(kKnownNames.begin(), kKnownNames.end(), name) != kKnownNames.end();
}

std::string decodeText(std::string_view encoded) {
  if (encoded.empty()) refuse("missing string encoding");
  // Values are bounded by the batch and table limits already; this keeps
  // the length within ICU's 32-bit counts for any caller.
  if (encoded.size() > kMaxValueBytes + 1) refuse("oversized field");
  const auto prefix = static_cast<unsigned char>(encoded.front());
  const std::string_view body = encoded.substr(1);
  std::u16string units;
  if (prefix == kLatin1) {
    // Latin-1 is the first 256 code points, one byte each.
    units.reserve(body.size());
    for (char c : body) units.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  } else if (prefix == kUtf16) {
    if (body.size() % 2 != 0) refuse("invalid UTF-16 length");
    units.reserve(body.size() / 2);
    for (std::size_t i = 0; i < body.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(body[i]) |
                                            static_cast<unsigned char>(body[i + 1]) << 8));
    }
    // Every high surrogate needs a low one right after it, and no low one
    // may stand alone.
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (U16_IS_LEAD(units[i]) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
        ++i;
      } else if (U16_IS_SURROGATE(units[i])) {
        refuse("invalid UTF-16 surrogate");
      }
    }
  } else {
    refuse("unknown Chromium string encoding");
  }
  const icu::UnicodeString text(false, units.data(), static_cast<int32_t>(units.size()));
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

bool keepsKey(std::string_view key) {
  if (key == kVersionKey) return true;
  if (key.substr(0, kDataPrefix.size()) != kDataPrefix) return false;
  return isKnownName(decodeText(key.substr(kDataPrefix.size())));
}

}  // namespace mb::legacy
