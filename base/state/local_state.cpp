/*
 * Holds the program's saved state as one JSON object in memory, mirrored to a file in the state
 * directory. Construction loads the file, fills gaps from the defaults, and tries the legacy
 * import only when no file exists yet. Later changes edit a copy and pass it through write(),
 * which replaces the object in memory only after the file is stored.
 */
#include "base/state/local_state.h"

#include <array>
#include <string_view>

#include "base/core/accents.h"
#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/state/legacy_importer.h"

namespace mb {
namespace {

// The only keys settings() takes from a patch; others in the patch are ignored without an error.
constexpr std::array<const char*, 7> kSettingsKeys = {
    "appearance", "accent", "reminders", "autostart", "tuningEnabled", "tunedTime", "channel"};
constexpr std::array<std::string_view, 3> kAppearances = {"system", "light", "dark"};
constexpr const char* kUnexpectedFormat = "The saved data has an unexpected format.";
constexpr const char* kPendingPrefix =
    "Old data was left untouched because its format could not be safely migrated. ";

template <std::size_t N>
bool oneOf(const Json* value, const std::array<std::string_view, N>& names) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  for (auto n : names) {
    if (text == n) return true;
  }
  return false;
}

// One of the accent names.
bool knownAccent(const Json* value) {
  if (!value || !value->is_string()) return false;
  for (const auto& accent : kAccentColours) {
    if (accent.first == value->get_ref<const std::string&>()) return true;
  }
  return false;
}

}  // namespace

// `file_` is built from `directory_`, so `directory_` must be declared first in the class. A saved
// file that is too large or not an object makes construction throw instead of being replaced by
// defaults.
LocalState::LocalState(std::filesystem::path directory, bool soleInstance, LegacyImporter& importer,
                       const Json& defaults)
    : directory_(std::move(directory)), file_(directory_ / "native-state.json") {
  secureDirectory(directory_);
  if (soleInstance) removeAtomicWriteLeftovers(file_);
  // One byte over the limit is enough to tell that the file is too large.
  if (auto bytes = readFileBounded(file_, kMaxBytes + 1)) {
    if (bytes->size() <= kMaxBytes) {
      Json saved = parseJson(*bytes);
      if (!saved.is_object()) throw AppError(kUnexpectedFormat);
      value_ = std::move(saved);
    } else {
      value_ = jsonObject(*bytes, kMaxBytes);  // refused with the size sentence
    }
  }
  // Defaults go in before the import, so imported entries can overwrite them.
  addDefaults(defaults);
  importLegacyData(soleInstance, importer);
}

// Only absent keys are filled: a saved null counts as present and stays. The additions reach the
// file with the next successful write.
void LocalState::addDefaults(const Json& defaults) {
  if (!defaults.is_object()) return;
  for (const auto& [key, value] : defaults.items()) {
    if (!value_.contains(key)) value_[key] = value;
  }
}

void LocalState::importLegacyData(bool allowLegacyMigration, LegacyImporter& importer) {
  std::error_code ec;
  const auto leveldb = directory_ / "Local Storage" / "leveldb";
  // Once a state file exists the import never runs again, so old values cannot overwrite newer
  // ones.
  if (std::filesystem::exists(file_, ec) || !std::filesystem::exists(leveldb / "CURRENT", ec)) return;
  try {
    if (!allowLegacyMigration) {
      throw AppError("Quit the previous Marrowby application before importing its saved data.");
    }
    LegacySnapshot snapshot = importer.read(leveldb);
    LegacyImport imported = importer.transform(snapshot.values);
    if (!imported.entries.is_object()) throw AppError("Invalid JSON data.");
    Json merged = value_;
    for (auto& [key, item] : imported.entries.items()) merged[key] = item;
    Json notes = Json::array();
    for (auto& w : snapshot.warnings) notes.push_back(w);
    for (auto& n : imported.notes) notes.push_back(n);
    // Set after the imported entries, so an entry named "migration" cannot replace this status.
    merged["migration"] = Json{{"status", "complete"}, {"notes", notes}};
    // A merged state that can never be written (too large, or not
    // representable) is not kept: every later save of this run would fail
    // with it. One that fails to write for another reason stays in memory
    // and goes out with the next successful write.
    const std::string bytes = encode(merged);
    value_ = std::move(merged);
    store(bytes);
  } catch (const std::exception&) {
    // Only memory is changed here, so while no state file exists the next start tries the import
    // again. If store() was what failed, `value_` already holds the merged entries and keeps them
    // beside this status.
    value_["migration"] = Json{{"status", "pending"},
                               {"message", kPendingPrefix + describe(std::current_exception())}};
  }
}

// The limit applies to the serialised bytes, and exactly kMaxBytes passes, matching what the
// constructor accepts on load.
std::string LocalState::encode(const Json& candidate) {
  std::string bytes = writeJson(candidate);
  if (bytes.size() > kMaxBytes) throw AppError("The saved data is too large to store.");
  return bytes;
}

void LocalState::store(const std::string& bytes) {
  secureDirectory(directory_);
  atomicWrite(file_, bytes);
}

void LocalState::write(Json candidate) {
  store(encode(candidate));
  value_ = std::move(candidate);
}

// No value erases the key, whereas a JSON null is stored as null. An erased key gets its default
// back only at the next construction.
void LocalState::set(const std::string& key, std::optional<Json> newValue) {
  Json candidate = value_;
  if (newValue) {
    candidate[key] = std::move(*newValue);
  } else {
    candidate.erase(key);
  }
  write(std::move(candidate));
}

void LocalState::replace(Json object) {
  if (!object.is_object()) throw AppError("Invalid JSON data.");
  write(std::move(object));
}

// The checks run on the merged result, not on the patch alone: a patch with only "reminders" is
// still refused if the stored accent is unknown. Nothing is kept from a refused patch.
void LocalState::settings(const Json& patch) {
  Json candidate = value_;
  for (const char* key : kSettingsKeys) {
    if (const Json* v = member(patch, key)) candidate[key] = *v;
  }
  if (!oneOf(member(candidate, "appearance"), kAppearances) ||
      !knownAccent(member(candidate, "accent"))) {
    throw AppError("Invalid appearance setting.");
  }
  if (const std::string* channel = stringMember(candidate, "channel")) {
    if (*channel != "stable" && *channel != "beta") throw AppError("Invalid update channel.");
  }
  write(std::move(candidate));
}

// Keeps just these three keys, so even the "migration" record goes. The reduced object is still
// written, and the file's presence stops a later start from importing the legacy data again.
void LocalState::clear() {
  Json candidate = Json::object();
  for (const char* key : {"appearance", "accent", "channel"}) {
    if (const Json* v = member(value_, key)) candidate[key] = *v;
  }
  write(std::move(candidate));
}

}  // namespace mb
