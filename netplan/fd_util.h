// Descriptor ownership and the small I/O loops of the root-side files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/unique_fd.h"

namespace mb::netplan {

using mb::UniqueFd;

// A fresh random UUID in its 8-4-4-4-12 text form (version 4).
std::string randomUuid();

// Writes every byte, continuing after short writes and EINTR. False on an
// error or a write of zero bytes.
bool writeAll(int fd, std::string_view bytes);

// Reads exactly `size` bytes, retrying short reads and EINTR. Nothing on an
// error or an early end of file.
std::optional<std::string> readExactly(int fd, std::size_t size);

}  // namespace mb::netplan
