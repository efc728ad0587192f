// The files of the updates folder (<state>/updates) that the updater and
// the installer process share: update.log, install-result.json,
// failed-versions.json and settings.json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::updater {

// update.log is started afresh once it grows beyond this (512 KiB keeps
// several updates' worth of lines).
inline constexpr std::size_t kMaxLogBytes = 524288;
// install-result.json holds one sentence.
inline constexpr std::size_t kMaxResultBytes = 16384;
// failed-versions.json and settings.json hold short lists of versions.
inline constexpr std::size_t kMaxVersionListBytes = 65536;

// <stateDirectory>/updates.
std::filesystem::path updatesFolder(const std::filesystem::path& stateDirectory);
// <updates>/staging: one folder per release version.
std::filesystem::path stagingFolder(const std::filesystem::path& updates);

// Makes the updates folder, and each missing parent, private (0700), as
// every file of it is written. Throws std::system_error.
void makeUpdatesFolder(const std::filesystem::path& updates);

// Appends "<UTC time> <entry>" and a line feed to update.log, making the
// folder private and the file 0600, starting the file afresh when it is
// larger than kMaxLogBytes. Every failure is swallowed.
void appendUpdateLog(const std::filesystem::path& updates, std::string_view entry);

// The message of a failed installation: when install-result.json is an
// object with a text "message", returns it and deletes the file; otherwise
// nothing (and the file stays).
std::optional<std::string> takeInstallResult(const std::filesystem::path& updates);

// Writes install-result.json {"message": message} atomically, mode 0600.
// Throws the file-system error.
void writeInstallResult(const std::filesystem::path& updates, const std::string& message);

// Adds `version` to failed-versions.json unless it is listed; failures are
// swallowed.
void rememberFailedVersion(const std::filesystem::path& updates, const std::string& version);

// The versions never to offer again: failed-versions.json together with the
// "failedVersions" of settings.json, each text once. Unreadable or
// malformed files count as empty.
std::vector<std::string> failedVersions(const std::filesystem::path& updates);

}  // namespace mb::updater
