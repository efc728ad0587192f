// The desktop app mode: GTK application, delegate, window and web host.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mb {

// Runs the desktop app to its end and returns the process's exit status.
// `argv` is the original argument vector (program path first), read for
// the app flags; `stateDirectory` is $XDG_CONFIG_HOME/Marrowby (not created
// here). A failure to build the delegate (the state store cannot be opened)
// writes its sentence and a line feed to standard error and returns 1.
int runDesktopApp(const std::vector<std::string>& argv, const std::filesystem::path& stateDirectory);

struct DesktopConfig;
struct ServiceSet;
class LocalState;

// The services of this build over the store.
ServiceSet makeDefaultServices(LocalState& store, const std::filesystem::path& stateDirectory);

// Runs the app with an explicit configuration (the resources and services
// are injected by tests). `singleInstance` registers the app id on the
// session bus so a second launch is handed to the first.
int runDesktop(DesktopConfig config, bool singleInstance);

}  // namespace mb
