/*
 * Takes the channel from the settings file if it holds one of the two accepted names, and
 * otherwise derives it from the version string.
 */
#include "updater/channel.h"

#include <exception>
#include <optional>

#include "base/core/fs.h"
#include "base/core/json_util.h"

namespace mb::updater {

std::string defaultChannel(const std::filesystem::path& stateDirectory, const std::string& version) {
  try {
    std::optional<std::string> bytes =
        readFileBounded(stateDirectory / "updates" / "settings.json", kMaxUpdateSettingsBytes + 1);
    if (bytes) {
      Json settings = jsonObject(*bytes, kMaxUpdateSettingsBytes);
      if (const std::string* channel = stringMember(settings, "channel")) {
        if (*channel == "stable" || *channel == "beta") return *channel;
      }
    }
  } catch (const std::exception&) {
  }
  // Also reached after an exception or an unknown channel name: 1.4.0-rc1 gives beta, 1.4.0 gives
  // stable.
  return version.find('-') != std::string::npos ? "beta" : "stable";
}

}  // namespace mb::updater
