// The one-time import of the earlier browser-based build's saved data.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/core/json_util.h"

namespace mb {

// What the reader found in the old localStorage database.
struct LegacySnapshot {
  std::map<std::string, std::string> values;  // known key -> stored text
  std::vector<std::string> warnings;          // tolerated irregularities, in order
};

// What the transform makes of it for the state store.
struct LegacyImport {
  Json entries = Json::object();  // state keys to merge (imported values win)
  std::vector<std::string> notes;
};

class LegacyImporter {
 public:
  virtual ~LegacyImporter() = default;
  // Reads <state>/Local Storage/leveldb strictly and read-only. Throws
  // AppError "Legacy data could not be read safely (<reason>). The original
  // files were left untouched.".
  virtual LegacySnapshot read(const std::filesystem::path& directory) = 0;
  // Converts the stored values; throws an AppError on an unexpected shape.
  virtual LegacyImport transform(const std::map<std::string, std::string>& values) = 0;
};

}  // namespace mb
