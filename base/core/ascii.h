// Case rules for protocol words, which are ASCII by definition: header
// names, cipher names, node types, DNS keywords. Bytes outside A-Z and a-z
// pass unchanged, so UTF-8 text is never damaged.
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

}  // namespace mb
