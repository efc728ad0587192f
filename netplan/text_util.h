// Small text helpers of the route and DNS parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mb::netplan {

// Splits at every separator, keeping empty pieces ("" gives one empty piece).
std::vector<std::string> split(std::string_view text, char separator);
// Without spaces and tabs at both ends.
std::string trimHorizontal(std::string_view text);
// Without spaces, tabs, CR and LF at both ends.
std::string trimSpace(std::string_view text);

}  // namespace mb::netplan
