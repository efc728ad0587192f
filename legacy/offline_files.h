// The files of the old database, read without following links or writing
// anything, and proved unchanged at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/core/unique_fd.h"

namespace mb::legacy {

// One read's view of the database folder: the names of its first listing,
// the fingerprint (device, inode, size, modification time) of every file
// loaded, and the bytes loaded so far.
class OfflineFiles {
 public:
  // A database folder holds a few dozen files; the cap bounds the listing.
  static constexpr std::size_t kMaxNames = 4096;
  // A bound on the memory one read can take, for all files together.
  static constexpr std::uint64_t kMaxTotalBytes = 268435456;

  // Opens the folder and lists it. Errors of the system pass through.
  explicit OfflineFiles(const std::filesystem::path& directory);

  OfflineFiles(const OfflineFiles&) = delete;
  OfflineFiles& operator=(const OfflineFiles&) = delete;

  const std::set<std::string>& names() const { return names_; }

  // The whole file `name` of at most `maximum` bytes, read through a
  // no-follow, read-only descriptor; its fingerprint is recorded.
  std::string load(const std::string& name, std::uint64_t maximum);

  // Refuses unless the folder lists the same names and every loaded file
  // has the fingerprint it had when it was loaded.
  void verifyUnchanged() const;

 private:
  std::set<std::string> list() const;

  UniqueFd directory_;  // O_DIRECTORY descriptor of the database folder
  std::set<std::string> names_;
  std::map<std::string, std::string> fingerprints_;  // name -> fingerprint at load
  std::uint64_t total_ = 0;                          // bytes loaded so far
};

}  // namespace mb::legacy
