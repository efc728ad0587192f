// The whole-buffer loops over one descriptor: short transfers and EINTR are
// retried, so callers see all or nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

// Writes every byte. False on an error (errno tells which) or a write of
// zero bytes.
bool writeAll(int fd, std::string_view bytes);

// Reads exactly `size` bytes. Nothing on an error or an early end of file.
std::optional<std::string> readExactly(int fd, std::size_t size);

}  // namespace mb
