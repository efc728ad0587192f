/*
 * Implements the shared text checks and the splitting of an HTTP response head; all of them are
 * pure functions of their input.
 */
#include "proxy/internal.h"

#include <algorithm>
#include <iterator>

namespace mb::proxy {

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens' places follow from the group lengths: 8, 8 + 1 + 4 = 13, then 18 and 23, which
    // leaves 12 digits at 24 to 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (asciiHexValue(c) < 0) {
      return false;
    }
  }
  return true;
}

// Empty text passes, so a caller that needs content must check for it separately.
bool isVisibleAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::optional<std::size_t> httpHeadLength(const Bytes& bytes) {
  static constexpr std::uint8_t kBlankLine[] = {0x0D, 0x0A, 0x0D, 0x0A};
  const auto found = std::search(bytes.begin(), bytes.end(), std::begin(kBlankLine), std::end(kBlankLine));
  if (found == bytes.end()) return std::nullopt;
  // For "HTTP/1.1 200 OK" and a blank line the match is at 15 and the result is 19; bytes from
  // there on belong to the body.
  return static_cast<std::size_t>(found - bytes.begin()) + sizeof kBlankLine;
}

std::vector<std::string> statusLineWords(std::string_view line) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t space = line.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? line.size() : space;
    // Two spaces in a row give end == start for the second, and no word is added.
    if (end > start) words.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace mb::proxy
