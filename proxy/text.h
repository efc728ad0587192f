// Small text rules shared by the node checks and the subscription reader.
#pragma once

#include <string>
#include <string_view>

#include "base/core/ascii.h"
#include "base/core/unicode.h"

namespace mb::proxy {

using mb::asciiLower;
using mb::containsWhitespace;
using mb::trimSpacesAndTabs;

// Five hyphen-joined groups of 8, 4, 4, 4 and 12 hexadecimal digits.
bool isUuid(std::string_view text);

// True when every byte is in 33...126 (printable ASCII without the space).
bool isVisibleAscii(std::string_view text);

}  // namespace mb::proxy
