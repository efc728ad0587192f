/*
 * Reads the start of a program file and maps the ELF machine number to an architecture name. An
 * unreadable, short or unfitting file throws one and the same error, while a valid file for
 * another machine gives an empty list, which the caller has to handle.
 */
#include "updater/elf_arch.h"

#include <fcntl.h>

#include <cstdint>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/unique_fd.h"

namespace mb::updater {
namespace {

// The fields read lie within the first 20 bytes of the 64-byte header.
constexpr std::size_t kHeaderBytes = 20;
constexpr unsigned kClass64 = 2;
constexpr unsigned kLittleEndian = 1;
constexpr unsigned kCurrentVersion = 1;
constexpr unsigned kExecutable = 2;
constexpr unsigned kSharedObject = 3;  // position-independent executables
constexpr unsigned kMachineX86_64 = 62;
constexpr unsigned kMachineAarch64 = 183;

}  // namespace

std::vector<std::string> elfArchitectures(const std::filesystem::path& file) {
  const AppError invalid("The update executable is not a valid program file.");
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw invalid;
  const std::optional<std::string> header = readExactly(fd.get(), kHeaderBytes);
  if (!header) throw invalid;
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*header)[i])); };
  // Two-byte fields are put together low byte first, which holds only for little-endian files; the
  // check of byte 5 below refuses others before either value is used. Bytes 0xb7 0x00 give 183.
  const unsigned type = byte(16) | byte(17) << 8;
  const unsigned machine = byte(18) | byte(19) << 8;
  if (header->compare(0, 4, "\x7f" "ELF") != 0 || byte(4) != kClass64 || byte(5) != kLittleEndian ||
      byte(6) != kCurrentVersion || (type != kExecutable && type != kSharedObject)) {
    throw invalid;
  }
  if (machine == kMachineX86_64) return {"x86_64"};
  if (machine == kMachineAarch64) return {"arm64"};
  return {};
}

}  // namespace mb::updater
