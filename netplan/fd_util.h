// Descriptor ownership and the random names of the root-side files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/fd_io.h"
#include "base/core/unique_fd.h"

namespace mb::netplan {

using mb::UniqueFd;

// A fresh random UUID in its 8-4-4-4-12 text form (version 4).
std::string randomUuid();

using mb::readExactly;
using mb::writeAll;

}  // namespace mb::netplan
