/*
 * Escapes each field name and value byte by byte before joining them, so the only bare '=' and '&'
 * in the body are the separators encodeForm adds.
 */
#include "school/form_encoding.h"

#include "base/core/unicode.h"

namespace mb::school {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!isValidUtf8(text)) return {};
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // As c is unsigned, both digit indexes stay within 0 to 15: byte 0xC3 gives 12 and 3, hence
      // "%C3".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string encodeForm(const Form& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    // Each pair adds at least '=', so body is empty only before the first.
    if (!body.empty()) body.push_back('&');
    body += percentEncode(key);
    body.push_back('=');
    body += percentEncode(value);
  }
  return body;
}

}  // namespace mb::school
