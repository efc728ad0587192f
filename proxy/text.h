// Small text rules shared by the node checks and the subscription reader.
#pragma once

#include <string>
#include <string_view>

namespace mb::proxy {

// ASCII lower-casing; the only words compared this way are ASCII.
std::string asciiLower(std::string_view text);

// True when some character of the UTF-8 text has the Unicode White_Space
// property (line breaks included). Invalid bytes count as no white space.
bool containsWhitespace(std::string_view utf8);

// The text without spaces and tabs at both ends: the Unicode space
// separators (Zs) and U+0009. Line breaks stay.
std::string trimSpacesAndTabs(std::string_view utf8);

// Five hyphen-joined groups of 8, 4, 4, 4 and 12 hexadecimal digits.
bool isUuid(std::string_view text);

// True when every byte is in 33...126 (printable ASCII without the space).
bool isVisibleAscii(std::string_view text);

}  // namespace mb::proxy
