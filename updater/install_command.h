// The installer's command line: what the app hands the installer process
// it starts (the installed bundle, the staged one, the start-up marker, the
// version, whether to start the new app) and what the installer reads back.
// One struct and one codec serve both sides.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mb::updater {

// The first argument that runs the executable as the installer.
inline constexpr const char* kInstallerFlag = "--native-installer";
// The command line's words after the executable's path: the flag, then one
// word for each field below, in their order.
inline constexpr std::size_t kInstallArgumentCount = 7;
// The app's process id is at least this: 0 and 1 name no app that could be
// waited for (the process group, and init).
inline constexpr pid_t kMinAppPid = 2;
// The last word that asks for the new app to be started; any other means
// quit (the hand-off writes "quit").
inline constexpr const char* kRestartWord = "restart";
inline constexpr const char* kQuitWord = "quit";

inline constexpr const char* kInvalidInstallerArguments = "Invalid installer arguments.";

struct InstallCommand {
  pid_t pid = 0;                    // the app that must exit before the swap
  std::filesystem::path installed;  // the installed bundle to replace
  std::filesystem::path staged;     // the verified bundle in updates/staging
  std::filesystem::path marker;     // the start-up marker the new app writes
  std::string version;              // the staged bundle's version
  bool restart = false;             // start the new app normally, else only let it verify itself

  bool operator==(const InstallCommand&) const = default;
};

// The words after the executable's path, the flag first.
std::vector<std::string> toArgs(const InstallCommand& command);

// Reads the words toArgs() writes, the flag first: exactly
// kInstallArgumentCount of them, the pid a whole decimal int32 (an optional
// sign, no blanks) of at least kMinAppPid. Paths are made standard
// (lexically) but not checked: where they may lie depends on the reading
// user. Throws kInvalidInstallerArguments.
InstallCommand fromArgs(const std::vector<std::string>& arguments);

}  // namespace mb::updater
