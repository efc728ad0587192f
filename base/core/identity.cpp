/*
 * Finds the app's bundle from the path of its own executable, reads the version and subscription
 * address from the bundle's Info.plist, and picks the state folder from the environment. A plist
 * that can't be read becomes nullopt, which the two lookups turn into their fallback values.
 */
#include "base/core/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/core/plist.h"
#include "base/core/unicode.h"

namespace mb {

std::string AppIdentity::versionFrom(const std::optional<Json>& info) {
  if (info) {
    if (const std::string* v = stringMember(*info, "CFBundleShortVersionString")) return *v;
  }
  return kFallbackVersion;
}

std::string AppIdentity::subscriptionURLFrom(const std::optional<Json>& info) {
  if (info) {
    if (const std::string* v = stringMember(*info, "MarrowbyDefaultSubscriptionURL")) {
      return trimWhitespace(*v);
    }
  }
  return "";
}

const std::string& AppIdentity::version() {
  static const std::string value = versionFrom(bundleInfo());
  return value;
}

std::string AppIdentity::defaultSubscriptionURL() { return subscriptionURLFrom(bundleInfo()); }

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// The three steps drop the file name, MacOS and Contents: /opt/M.app/Contents/MacOS/m gives
// /opt/M.app. An empty path stays empty.
std::filesystem::path bundlePath() { return executablePath().parent_path().parent_path().parent_path(); }

std::filesystem::path resourcesPath() { return bundlePath() / "Contents" / "Resources"; }

std::optional<Json> bundleInfo() {
  try {
    return readPlistFile(bundlePath() / "Contents" / "Info.plist");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::filesystem::path stateDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored, as the XDG base directory specification asks.
  if (config && *config == '/') return std::filesystem::path(config) / "Marrowby";
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (home && *home) {
    base = home;
  } else if (const passwd* pw = ::getpwuid(::getuid())) {
    // The account database is asked only when HOME is unset or empty.
    base = pw->pw_dir;
  }
  return base / ".config" / "Marrowby";
}

}  // namespace mb
