/*
 * Repeats write() and read() until the whole buffer has moved, going on after a signal and
 * stopping at the first failure.
 */
#include "base/core/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace mb {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readExactly(int fd, std::size_t size) {
  std::string buffer(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, buffer.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file: with 10 bytes wanted and 6 there, the 6 are dropped.
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return buffer;
}

}  // namespace mb
