// Processes of the installation: starting a program detached, testing
// whether one still runs, ending the copies of an installed app, and where
// the running app's bundle is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mb::updater {

// Starts `argv` (argv[0] the executable's path) in a session of its own,
// with standard input, output and error on /dev/null, every other descriptor
// closed and our environment; does not wait for it. Returns its pid; a
// failure to start (EACCES, ENOENT, ...) throws std::system_error. The
// program, named by the caller's words, never gets more rights than the
// caller: a process beyond its caller's rights (beyondCaller) starts nothing
// and throws kRightsNotCallers.
pid_t spawnDetached(const std::vector<std::string>& argv);

// Whether signal 0 still reaches `pid`: only ESRCH means it is gone (a
// process of another user answers EPERM and counts as running).
bool processAnswers(pid_t pid);

// SIGKILLs every process of our user whose executable is
// `<installed>/Contents/MacOS/Marrowby` and whose first argument is none of
// `modeFlags`: the process modes (the VPN helper, the assistant worker)
// run the same file and are never app copies.
void killInstalledCopies(const std::filesystem::path& installed, const std::vector<std::string>& modeFlags);

// The bundle of `executable` when it sits at <B>.app/Contents/MacOS/<name>
// and <B>.app/Contents/Info.plist is a regular file; nullopt otherwise.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// Whether an app installed at `bundle` may be replaced: its name ends in
// ".app", it is not on a mounted volume ("/Volumes/") or a translocated copy
// ("/AppTranslocation/"), and its folder is not on a read-only file system.
bool replaceableLocation(const std::filesystem::path& bundle);

}  // namespace mb::updater
