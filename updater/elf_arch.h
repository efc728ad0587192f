// The processor of a program file, read from its ELF header.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mb::updater {

// The architectures a 64-bit little-endian ELF executable runs on: {"x86_64"}
// or {"arm64"}, or none for another machine. A file that cannot be read or
// is not such an ELF file throws AppError "The update executable is not a
// valid program file.".
std::vector<std::string> elfArchitectures(const std::filesystem::path& file);

}  // namespace mb::updater
