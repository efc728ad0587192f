// The root-only storage of the recovery journal: a private ".root-network"
// directory beside the logical journal location, holding the journal and
// the lock file that admits one network transaction at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/unique_fd.h"

namespace mb::netplan {

// The helper's logical journal location; the real files live in
// /var/lib/marrowby-native/.root-network/.
inline constexpr const char* kJournalLocation = "/var/lib/marrowby-native/journal.json";
inline constexpr const char* kPrivateDirectory = ".root-network";
inline constexpr const char* kLockName = "network.lock";
// The largest journal file read back: a journal at its limits (68 routes,
// 128 services of 32 servers each) stays well below it.
inline constexpr std::size_t kMaxJournalBytes = 1048576;
// The longest journal file name: its temporary sibling (a dot, the name, a
// dot, a UUID and ".tmp") must still fit the 255 bytes of a file name.
inline constexpr std::size_t kMaxJournalNameBytes = 127;

class RecoveryStorage {
 public:
  // Opens (creating what is missing) the storage for a logical journal path
  // such as /var/lib/marrowby-native/journal.json and takes the exclusive
  // lock. No symbolic link is followed; an existing directory or lock file
  // with the wrong owner or mode is refused, never repaired.
  explicit RecoveryStorage(std::string_view logicalPath);
  RecoveryStorage(const RecoveryStorage&) = delete;
  RecoveryStorage& operator=(const RecoveryStorage&) = delete;

  // The journal's bytes, or nothing when there is no journal file.
  std::optional<std::string> read() const;
  // Replaces the journal atomically: temporary file, fsync, rename, fsync.
  void write(std::string_view bytes) const;

  int directory() const { return directory_.get(); }
  const std::string& name() const { return name_; }

 private:
  UniqueFd directory_;  // the open ".root-network" directory
  UniqueFd lock_;       // network.lock, holding an exclusive flock
  std::string name_;    // the journal's file name, e.g. "journal.json"
};

}  // namespace mb::netplan
