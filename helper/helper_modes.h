// The helper's three process modes. The app runs --vpn-helper-launch and
// --vpn-helper-recover through the administrator prompt; the launch starts
// the long-lived --vpn-helper process detached and returns at once.
#pragma once

#include <string>

namespace mb::helper {

// --vpn-helper <path>: checks the session file and its caller, creates the
// runtime and runs it until the runtime ends the process. Throws only what
// fails before the runtime runs.
[[noreturn]] void runHelper(const std::string& sessionFile);

// --vpn-helper-launch <path>: checks the session file as the helper will,
// then starts this executable as --vpn-helper <path> in a session of its
// own, with exactly PATH and TMPDIR, its standard streams on /dev/null and
// no other descriptor, and returns without waiting. Throws.
void launch(const std::string& sessionFile);

// --vpn-helper-recover: restores routes and DNS from the recovery journal.
// Requires root. Throws.
void recover();

}  // namespace mb::helper
