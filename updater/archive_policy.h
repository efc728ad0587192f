// The update archive check: whether a package is a plain single-volume ZIP
// that holds nothing but Marrowby.app and can be expanded safely. It reads
// only the structure (end record, directory, local headers, descriptors),
// never the compressed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mb::updater {

// The end record is searched for in this many bytes at the end of the file:
// its fixed 22 bytes and the longest comment (65535).
inline constexpr std::uint64_t kEndSearchBytes = 65557;
// Entries of one archive: a bundle has a few hundred files; the bound keeps
// the directory walk and the name sets small.
inline constexpr std::uint64_t kMaxArchiveEntries = 19999;
// The central directory is below 32 MiB.
inline constexpr std::uint64_t kMaxDirectoryBytes = 33554431;
// All entries together expand to at most 1 GiB.
inline constexpr std::uint64_t kMaxExpandedBytes = 1073741824;
// Every entry lies inside the bundle folder.
inline constexpr const char* kArchivePrefix = "Marrowby.app/";

// One validated entry, as the extractor needs it.
struct ArchiveEntry {
  std::string name;               // UTF-8, starting with kArchivePrefix; a folder ends in "/"
  std::uint16_t method = 0;       // 0 stored, 8 deflated
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t dataOffset = 0;   // file offset of the first data byte
  std::uint32_t unixMode = 0;     // the high 16 bits of the external attributes

  bool directory() const { return !name.empty() && name.back() == '/'; }
};

// Checks the archive at `path` and returns its entries in directory order.
// Throws AppError with the first failed rule's sentence; file-system errors
// pass through as std::system_error.
std::vector<ArchiveEntry> validateArchive(const std::filesystem::path& path);

// The same check on an open descriptor, read with pread only.
std::vector<ArchiveEntry> validateArchive(int fd);

}  // namespace mb::updater
