// Rules for protocol words, which are ASCII by definition: header names,
// cipher names, node types, DNS keywords, hexadecimal escapes. Case rules
// pass bytes outside A-Z and a-z unchanged, so UTF-8 text is never damaged.
#pragma once

#include <string>
#include <string_view>

namespace mb {

inline std::string asciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

inline std::string asciiUpper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other
// byte.
inline int asciiHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace mb
