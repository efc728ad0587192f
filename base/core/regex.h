// Whole-text regular-expression test in ICU syntax.
#pragma once

#include <string_view>

namespace mb {

// True when the first ICU match of `pattern` in `text` spans the whole text.
// A pattern that does not compile answers false. Note that this is not a
// search for some whole-text match: "a|ab" against "ab" is false.
bool matches(std::string_view text, std::string_view pattern);

}  // namespace mb
