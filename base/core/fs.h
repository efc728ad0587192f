// Private files and directories.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/unique_fd.h"

namespace mb {

// Creates the directory and every missing parent with mode 0700, then sets
// the directory itself to 0700. Throws std::system_error.
void secureDirectory(const std::filesystem::path& directory);

// Replaces `file` whole and atomically: a 0600 temporary file in the same
// directory, held with an exclusive flock until it has been written, synced
// and renamed into place, the directory synced, then chmod 0600. Throws
// std::system_error; the temporary file is removed.
void atomicWrite(const std::filesystem::path& file, std::string_view bytes);

// Removes the temporary files that atomicWrite(file, ...) calls killed before
// their rename left beside `file`: the regular files of the current user
// named "." + file's name + "." + six letters or digits. Symbolic links and
// other users' files stay, and so does the file of a save still under way
// (its lock says so), which this never makes fail. Best effort: a file it
// cannot remove stays.
void removeAtomicWriteLeftovers(const std::filesystem::path& file);

// Opens an existing regular file for reading, with `flags` added (such as
// O_NOFOLLOW). The open itself cannot wait: it is non-blocking, so a FIFO
// without a writer cannot hold it, and takes no controlling terminal; once
// the descriptor is known to be a regular file it is made blocking again.
// On failure the descriptor is empty and errno says why: EISDIR for a
// folder, EINVAL for any other kind of file, else the system's error.
UniqueFd openRegularFile(const std::filesystem::path& file, int flags = 0);

// Reads at most `maximum` bytes of a regular file. Returns nullopt when the
// file does not exist; throws std::system_error on other failures and
// AppError("The file is too large.") when it holds more than `maximum` bytes.
std::optional<std::string> readFileBounded(const std::filesystem::path& file, std::size_t maximum);

}  // namespace mb
