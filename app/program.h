// Process modes: one executable, its role chosen by the command line.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace mb {

struct VpnHelperMode { std::string sessionFile; };
struct VpnHelperLaunchMode { std::string sessionFile; };
struct VpnHelperRecoverMode {};
struct LlmWorkerMode { std::string modelPath; };
struct NativeInstallerMode { std::vector<std::string> arguments; };  // the flag first
struct MakeManifestMode { std::vector<std::string> arguments; };     // after the flag
struct ValidateArchiveMode { std::string archive; };
struct AppMode {};

using ProcessMode = std::variant<VpnHelperMode, VpnHelperLaunchMode, VpnHelperRecoverMode,
                                 LlmWorkerMode, NativeInstallerMode, MakeManifestMode,
                                 ValidateArchiveMode, AppMode>;

// Picks the mode from the whole argument vector (program path first). Flags
// are compared case-sensitively as whole strings; a known flag with the wrong
// count of arguments starts the app.
ProcessMode selectMode(const std::vector<std::string>& argv);

class Program {
 public:
  // Runs the selected mode and returns the process's exit status. A failing
  // mode writes its sentence and a line feed to standard error and returns 1.
  static int main(std::vector<std::string> argv);
};

}  // namespace mb
