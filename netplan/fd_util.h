// Descriptor ownership and the small I/O loops of the root-side files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mb::netplan {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;  // -1 when empty
};

// A fresh random UUID in its 8-4-4-4-12 text form (version 4).
std::string randomUuid();

// Writes every byte, continuing after short writes and EINTR. False on an
// error or a write of zero bytes.
bool writeAll(int fd, std::string_view bytes);

// Reads exactly `size` bytes, retrying short reads and EINTR. Nothing on an
// error or an early end of file.
std::optional<std::string> readExactly(int fd, std::size_t size);

}  // namespace mb::netplan
