// The desktop app mode: GTK application, delegate, window and web host.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mb {

struct DesktopConfig;

// Runs the desktop app to its end and returns the process's exit status.
// `config.argv` is the original argument vector (program path first), and
// `config.start` the app flags read from it. A failure to build the core
// (the state store cannot be opened) writes its sentence and a line feed to
// standard error and returns 1. `singleInstance` registers the app id on the
// session bus so a second launch is handed to the first.
int runDesktop(DesktopConfig config, bool singleInstance);

}  // namespace mb
