#include "proxy/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mb::proxy {
namespace {

UChar32 decodeAt(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool isSpaceOrTab(UChar32 c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsWhitespace(std::string_view utf8) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(utf8.size())) {
    const UChar32 c = decodeAt(utf8, i);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  }
  return false;
}

std::string trimSpacesAndTabs(std::string_view utf8) {
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t start = 0;
  while (start < length) {
    int32_t i = start;
    if (!isSpaceOrTab(decodeAt(utf8, i))) break;
    start = i;
  }
  int32_t end = length;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(utf8.data()), start, i, c);
    if (!isSpaceOrTab(c)) break;
    end = i;
  }
  return std::string(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool isVisibleAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace mb::proxy
