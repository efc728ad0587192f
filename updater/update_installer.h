// The app's side of the update hand-off, and the installer mode's entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mb::updater {

// The app argument that names the start-up marker, and the marker's name in
// staging/<version>/.
inline constexpr std::string_view kMarkerFlag = "--marrowby-update-marker=";
inline constexpr const char* kMarkerName = "launched.marker";

class UpdateInstaller {
 public:
  // Writes "ready\n" into the marker named by the first
  // --marrowby-update-marker= argument, after checking that it is
  // <state>/updates/staging/<version>/launched.marker. Does nothing without
  // such an argument. Throws "Invalid update startup marker." or the write
  // failure.
  static void acknowledge(const std::vector<std::string>& argv,
                          const std::filesystem::path& stateDirectory);

  // The --native-installer mode; `arguments` starts with the flag itself.
  static void perform(const std::vector<std::string>& arguments);

  // The installer's command line: the flag, the app's pid (at least 2), the
  // installed and staged bundles, the marker, the version, restart|quit.
  static constexpr std::size_t kArgumentCount = 7;
  static bool validArguments(const std::vector<std::string>& arguments);
};

}  // namespace mb::updater
