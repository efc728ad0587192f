/*
 * Keeps the updater's small files in the updates folder: the log, the last install result and the
 * list of failed versions. Reads go through readSmall, where a missing, oversized or unreadable
 * file counts as absent. writeInstallResult leaves a message that takeInstallResult hands out and
 * deletes; rememberFailedVersion adds to the list that failedVersions merges with the one in
 * settings.json. Writing a result can throw, while logging and remembering a version swallow
 * std::exception.
 */
#include "updater/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/core/fd_io.h"
#include "base/core/fs.h"
#include "base/core/internet_time.h"
#include "base/core/json_util.h"
#include "base/core/unique_fd.h"

namespace mb::updater {
namespace {

constexpr const char* kLogName = "update.log";
constexpr const char* kResultName = "install-result.json";
constexpr const char* kFailedName = "failed-versions.json";
constexpr const char* kSettingsName = "settings.json";

// The file's text when it exists and is at most `maximum` bytes.
std::optional<std::string> readSmall(const std::filesystem::path& file, std::size_t maximum) {
  try {
    return readFileBounded(file, maximum);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A JSON array of texts, else nothing.
std::optional<std::vector<std::string>> textList(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    // One item that is not a text discards the whole list, not just that item.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> failedVersionsFile(const std::filesystem::path& updates) {
  const std::optional<std::string> bytes = readSmall(updates / kFailedName, kMaxVersionListBytes);
  if (!bytes) return {};
  try {
    return textList(parseJson(*bytes)).value_or(std::vector<std::string>{});
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::filesystem::path updatesFolder(const std::filesystem::path& stateDirectory) { return stateDirectory / "updates"; }

// chooseRelease makes a subfolder here for the release it picks, named by its version.
std::filesystem::path stagingFolder(const std::filesystem::path& updates) { return updates / "staging"; }

void makeUpdatesFolder(const std::filesystem::path& updates) { secureDirectory(updates); }

void appendUpdateLog(const std::filesystem::path& updates, std::string_view entry) {
  try {
    makeUpdatesFolder(updates);
    const std::filesystem::path log = updates / kLogName;
    struct stat st {};
    // lstat measures a link itself, not its target. The size is tested before the append, so the
    // log may exceed the limit by an entry until the next call starts it afresh.
    if (::lstat(log.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(kMaxLogBytes)) ::unlink(log.c_str());
    // O_NOFOLLOW makes a symbolic link in the log's place fail to open, and the entry is then
    // dropped.
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    const std::string line = formatInternetDateTime(std::chrono::system_clock::now()) + " " + std::string(entry) + "\n";
    (void)writeAll(fd.get(), line);
  } catch (const std::exception&) {
    // The log never fails its caller.
  }
}

std::optional<std::string> takeInstallResult(const std::filesystem::path& updates) {
  const std::filesystem::path file = updates / kResultName;
  const std::optional<std::string> bytes = readSmall(file, kMaxResultBytes);
  if (!bytes) return std::nullopt;
  try {
    const Json result = jsonObject(*bytes, kMaxResultBytes);
    const std::string* message = stringMember(result, "message");
    // The file is unlinked only once a message was found, so a malformed one stays where it is.
    if (!message) return std::nullopt;
    ::unlink(file.c_str());
    return *message;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeInstallResult(const std::filesystem::path& updates, const std::string& message) {
  makeUpdatesFolder(updates);
  atomicWrite(updates / kResultName, writeJson(Json{{"message", message}}));
}

void rememberFailedVersion(const std::filesystem::path& updates, const std::string& version) {
  try {
    std::vector<std::string> versions = failedVersionsFile(updates);
    if (std::find(versions.begin(), versions.end(), version) != versions.end()) return;
    versions.push_back(version);
    makeUpdatesFolder(updates);
    // An unreadable list was taken as empty above, so this write replaces it with the new version
    // alone.
    atomicWrite(updates / kFailedName, Json(versions).dump());
  } catch (const std::exception&) {
    // A version that cannot be remembered is offered again; nothing worse.
  }
}

std::vector<std::string> failedVersions(const std::filesystem::path& updates) {
  std::vector<std::string> versions = failedVersionsFile(updates);
  if (const std::optional<std::string> bytes = readSmall(updates / kSettingsName, kMaxVersionListBytes)) {
    try {
      const Json settings = jsonObject(*bytes, kMaxVersionListBytes);
      if (const Json* listed = member(settings, "failedVersions")) {
        for (std::string& text : textList(*listed).value_or(std::vector<std::string>{})) {
          versions.push_back(std::move(text));
        }
      }
    } catch (const std::exception&) {
      // A malformed settings file adds nothing.
    }
  }
  // unique drops only adjacent equals, so the sort comes first. The order is by bytes, not by
  // version: 1.10.0 comes before 1.9.0.
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return versions;
}

}  // namespace mb::updater
