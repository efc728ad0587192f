// Helpers shared by the files of the network plan: the text helpers of the
// route and DNS parsers, and the flags every root-side file is opened with.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>
#include <vector>

namespace mb::netplan {

// Root-side files are opened without following a link and without blocking,
// so that a FIFO planted in their place cannot hang the helper before its
// type is checked.
inline constexpr int kSafeOpen = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Splits at every separator, keeping empty pieces ("" gives one empty piece).
std::vector<std::string> split(std::string_view text, char separator);
// Without spaces and tabs at both ends.
std::string trimHorizontal(std::string_view text);
// Without spaces, tabs, CR and LF at both ends.
std::string trimSpace(std::string_view text);

}  // namespace mb::netplan
