// The update channel a first start stores: what updates/settings.json names,
// else beta for a pre-release version and stable otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace mb::updater {

// updates/settings.json is a few keys written by hand or by an installer.
inline constexpr std::size_t kMaxUpdateSettingsBytes = 65536;

// "stable" or "beta". Nothing here is an error: an unreadable or misshapen
// settings file is passed over.
std::string defaultChannel(const std::filesystem::path& stateDirectory, const std::string& version);

}  // namespace mb::updater
