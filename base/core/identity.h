// The app's identity and where its bundle and state live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/core/json_util.h"

namespace mb {

class AppIdentity {
 public:
  static constexpr const char* kBundleIdentifier = "cn.org.fenmoor.marrowby";
  static constexpr const char* kFallbackVersion = "2.0.0-beta.1";

  // The bundle's CFBundleShortVersionString, or kFallbackVersion. Worked
  // out once per process.
  static const std::string& version();

  // The bundle's MarrowbyDefaultSubscriptionURL with white space trimmed, or
  // "" when absent or not a text. Read again on every call.
  static std::string defaultSubscriptionURL();

  // The same rules over an already read Info.plist (nullopt: unreadable).
  static std::string versionFrom(const std::optional<Json>& info);
  static std::string subscriptionURLFrom(const std::optional<Json>& info);
};

// This process's own executable, from /proc/self/exe (never argv[0]).
std::filesystem::path executablePath();

// The running bundle: the executable sits in <bundle>/Contents/MacOS.
std::filesystem::path bundlePath();

// <bundle>/Contents/Resources.
std::filesystem::path resourcesPath();

// <bundle>/Contents/Info.plist, parsed, or nullopt when it cannot be read.
std::optional<Json> bundleInfo();

// $XDG_CONFIG_HOME/Marrowby, or ~/.config/Marrowby (not created here).
std::filesystem::path stateDirectory();

}  // namespace mb
