// Where the fair-use ledger survives restarts: one small file in the
// root-owned private directory beside the recovery journal, opened by a walk
// that follows no symbolic link and replaced atomically through the
// directory's descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/core/unique_fd.h"

namespace mb::helper {

// The helper's ledger: /var/lib/marrowby-native/.root-network/fair-use.json.
inline constexpr const char* kStorageRoot = "/var/lib/marrowby-native";
inline constexpr const char* kStorageDirectory = ".root-network";
inline constexpr const char* kLedgerName = "fair-use.json";

class FairUseDirectory {
 public:
  // Opens <parent>/<subdirectory>, creating missing folders with mode 0700.
  // The walk starts at `anchor` (a prefix of `parent`; "/" when empty). The
  // directory must be 0700, and root's when `requireRoot`. Throws AppError.
  FairUseDirectory(const std::string& parent, const std::string& subdirectory, const std::string& name,
                   bool requireRoot, const std::string& anchor = "");
  FairUseDirectory(const FairUseDirectory&) = delete;
  FairUseDirectory& operator=(const FairUseDirectory&) = delete;

  // The file's bytes, or nothing when it does not exist. Throws AppError.
  std::optional<std::string> read() const;
  // Replaces the file atomically. Throws AppError.
  void write(std::string_view data) const;

 private:
  UniqueFd directory_;  // the open storage directory
  std::string name_;    // the ledger's file name inside it
};

}  // namespace mb::helper
