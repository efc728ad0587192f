// Random names for temporary files placed beside the file they replace.
#pragma once

#include <string>

namespace mb {

// A fresh random (version 4) UUID in upper-case 8-4-4-4-12 form, from the
// kernel's random source. Throws std::system_error when that fails.
std::string randomUuid();

}  // namespace mb
