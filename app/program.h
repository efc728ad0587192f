// Process modes: one executable, its role chosen by the command line.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/core/elevate.h"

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

// Whether `mode` may run with `rights`. Only the VPN helper's three modes run
// with more rights than their caller (the administrator prompt starts them as
// root); every other mode and the app itself refuse to run beyond their
// caller's rights (beyondCaller), since they read files and start programs
// that their command line names.
bool mayRun(const ProcessMode& mode, const ProcessRights& rights);

class Program {
 public:
  // Runs the selected mode and returns the process's exit status. A failing
  // mode, or one that may not run with this process's rights
  // (kRightsNotCallers, before it reads or starts anything), writes its
  // sentence and a line feed to standard error and returns 1.
  static int main(std::vector<std::string> argv);
};

}  // namespace mb
