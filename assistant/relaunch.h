// Reopening the app after this process has ended.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace mb::assistant {

// Starts `/bin/sh -c 'while kill -0 "$1" ...; do sleep 0.3; done; exec "$0"'
// <program> <pid>` in a session of its own, with its standard streams on
// /dev/null and no other descriptor: once `pid` has vanished the shell
// becomes `program`, which inherits our environment (and so the desktop
// session). The shell is not waited for. Throws std::system_error when it
// cannot start.
void startRelaunch(const std::filesystem::path& program, pid_t pid);

}  // namespace mb::assistant
