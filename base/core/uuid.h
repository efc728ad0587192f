// Random version-4 UUIDs for names that must not collide.
#pragma once

#include <string>

namespace mb {

// A fresh random UUID (version 4, from getrandom) in its upper-case
// 8-4-4-4-12 text form. Throws std::system_error when no randomness can be
// had.
std::string randomUuid();

}  // namespace mb
