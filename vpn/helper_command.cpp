/*
 * Builds the argument lists that pick a helper mode: the flag comes first, then the session file's
 * path, except for recovery, which takes the flag alone.
 */
#include "vpn/helper_command.h"

namespace mb::vpn {

const char* const kHelperFlag = "--vpn-helper";
const char* const kHelperLaunchFlag = "--vpn-helper-launch";
const char* const kHelperRecoverFlag = "--vpn-helper-recover";

std::vector<std::string> helperCommand(const std::filesystem::path& sessionFile) {
  return {kHelperFlag, sessionFile.string()};
}

std::vector<std::string> launchCommand(const std::filesystem::path& sessionFile) {
  return {kHelperLaunchFlag, sessionFile.string()};
}

std::vector<std::string> recoverCommand() { return {kHelperRecoverFlag}; }

}  // namespace mb::vpn
