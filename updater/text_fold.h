// Unicode rules of release data (ICU): the fold that makes archive names
// that differ only in case or normalisation collide, and the cut of release
// notes at a number of user-perceived characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mb::updater {

// The canonical decomposition (NFD) of valid UTF-8 text, then its lower
// case by the root locale's rules, as UTF-8.
std::string foldName(std::string_view utf8);

// The first `count` extended grapheme clusters of UTF-8 text (all of it
// when it has fewer).
std::string graphemePrefix(std::string_view utf8, std::size_t count);

}  // namespace mb::updater
