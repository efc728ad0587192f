// The accent colours a student can choose, by name: "default" (teal) first.
// The rows come from the page's table (`ACCENTS` in resources/web/ui/theme.js),
// read by the build, so the page and the native code offer the same colours.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace mb {

// Name, then colour: "#" and six lower-case hexadecimal digits.
inline constexpr auto kAccentColours = std::to_array<std::pair<std::string_view, std::string_view>>({
#include "base/core/accent_rows.inc"
});

static_assert(kAccentColours.front().first == "default");

}  // namespace mb
