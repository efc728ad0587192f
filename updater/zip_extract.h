// Expanding a validated update archive (zlib raw inflate).
#pragma once

#include <filesystem>
#include <vector>

#include "updater/archive_policy.h"

namespace mb::updater {

// Writes `entries` (the list validateArchive() returned for the same open
// `archive`) under the existing folder `destination`: folders 0755, files
// with their archived permission bits (at most 0755; 0644 without a Unix
// mode). Nothing outside the list is written, nothing is followed through a
// link and nothing is overwritten. An entry whose data is not exactly its
// declared size and CRC-32 (a ZIP bomb among them: output stops at the
// declared size) fails with "The update archive could not be expanded.";
// file-system errors pass through.
void extractArchive(int archive, const std::vector<ArchiveEntry>& entries, const std::filesystem::path& destination);

}  // namespace mb::updater
