// The strict, read-only reader of the earlier build's localStorage database.
#pragma once

#include <filesystem>

#include "base/state/legacy_importer.h"

namespace mb::legacy {

// Told when every file of a read has been loaded and decoded, just before
// the read proves that none of them changed. Tests change files here.
class ReadPhases {
 public:
  virtual ~ReadPhases() = default;
  virtual void beforeVerify() = 0;
};

// The refusal while another program holds the database open.
inline constexpr const char* kOldAppRunning =
    "Quit the previous Marrowby application before importing its saved data.";

// Reads the LevelDB folder `directory` (`Local Storage/leveldb`): the
// texts of the known localStorage names that hold a live value, and one
// warning per write-ahead log whose unfinished tail was dropped. Never
// writes, renames or locks anything there. Refusals throw AppError
// (refusalMessage); errors of the system pass through.
LegacySnapshot readStore(const std::filesystem::path& directory, ReadPhases* phases = nullptr);

}  // namespace mb::legacy
