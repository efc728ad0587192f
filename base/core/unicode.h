// Unicode helpers over ICU: validation, grapheme counting, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mb {

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view bytes);

// The number of extended grapheme clusters (user-perceived characters) in
// UTF-8 text; invalid sequences count one cluster per replacement.
std::size_t graphemeCount(std::string_view utf8);

// The text without leading and trailing characters that have the Unicode
// White_Space property (blanks, tabs, line breaks and the like).
std::string trimWhitespace(std::string_view utf8);

// True when every character of the text has the White_Space property
// (also true for the empty text).
bool isAllWhitespace(std::string_view utf8);

// True when some character of the text has the White_Space property (line
// breaks included). Invalid bytes count as no white space.
bool containsWhitespace(std::string_view utf8);

// The text without spaces and tabs at both ends: the Unicode space
// separators (Zs) and U+0009. Line breaks stay.
std::string trimSpacesAndTabs(std::string_view utf8);

}  // namespace mb
