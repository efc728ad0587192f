// The app's one persistent store: a JSON object in native-state.json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/json_util.h"

namespace mb {

class LegacyImporter;

class LocalState {
 public:
  // The state file's size limit, for reading and (so the app can always
  // start again) for writing: 8 MiB holds years of schedules and to-dos.
  static constexpr std::size_t kMaxBytes = 8388608;

  // Opens the store in `directory` (made private first). `soleInstance`
  // says that no other instance of the app runs: only then are the
  // temporary files of a save that was killed before it finished removed,
  // and only then may old data be imported. Each key of `defaults` that the
  // saved object lacks gets its value there; the owners of the keys say what
  // they are. When no state file exists yet and old localStorage data is
  // present, runs the one-time import (refused without `soleInstance`).
  // Throws when the store cannot be opened.
  LocalState(std::filesystem::path directory, bool soleInstance, LegacyImporter& importer,
             const Json& defaults);

  LocalState(const LocalState&) = delete;
  LocalState& operator=(const LocalState&) = delete;

  const Json& value() const { return value_; }
  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& directory() const { return directory_; }

  // Sets the key, or removes it when `newValue` is nullopt. Throws.
  void set(const std::string& key, std::optional<Json> newValue);
  // Replaces the whole object. Throws.
  void replace(Json object);
  // Applies the 7 settings keys of `patch` and validates. Throws.
  void settings(const Json& patch);
  // Keeps only appearance, accent and channel. Throws.
  void clear();

 private:
  // Validates, serialises and atomically writes `candidate`; only then does
  // it become value_.
  void write(Json candidate);
  // The file's bytes for `candidate`; throws when it cannot be written or
  // is over kMaxBytes.
  static std::string encode(const Json& candidate);
  // Writes the bytes to the file atomically; value_ is not touched.
  void store(const std::string& bytes);
  void addDefaults(const Json& defaults);
  void importLegacyData(bool allowLegacyMigration, LegacyImporter& importer);

  std::filesystem::path directory_;
  std::filesystem::path file_;  // <directory>/native-state.json
  Json value_ = Json::object();
};

}  // namespace mb
