// What the GTK shell needs of the rest of the app: the store, the services
// and the router behind one interface, built by the composition root over
// the shell's own quit requests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/core/json_util.h"
#include "base/core/termination.h"

typedef struct _GtkWindow GtkWindow;

namespace mb {

class BridgeHandler;
class BrowserHost;

// The app's start flags, read from its command line by the composition root
// (their spellings belong to the parts that write them).
struct StartFlags {
  bool atLogin = false;     // the login item started the app: the window stays hidden
  bool verifyOnly = false;  // the updater's installer checks a new bundle: verify the page, then quit
};

// The interface's language as the shell's own parts show it.
struct ShellLanguage {
  std::string menu;              // the menu bar's: "en" or "zh"
  std::vector<std::string> web;  // the web engine's, most preferred first
};

// What the core shows through the shell besides the page.
class ShellView {
 public:
  virtual ~ShellView() = default;
  // The menu bar and the web engine follow the interface's language.
  virtual void showLanguage(const ShellLanguage& language) = 0;
};

// How the app was started, as the core needs it.
struct CoreSetup {
  std::vector<std::string> argv;         // the original argument vector
  StartFlags start;                      // read from argv
  std::filesystem::path stateDirectory;  // $XDG_CONFIG_HOME/Marrowby
  std::string version;                   // this build's version
  bool allowLegacyMigration = false;     // no other instance runs
  TerminationRequests& termination;      // the shell's one way out
  ShellView& shell;                      // the menu bar and the web engine
};

class AppCore {
 public:
  virtual ~AppCore() = default;

  // Answers the page's requests.
  virtual BridgeHandler& bridge() = 0;
  // The page and its window now exist: events reach the page from here on,
  // and the school parser runs in it.
  virtual void attach(std::shared_ptr<BrowserHost> page, GtkWindow* window) = 0;
  // The work that starts with the window: its appearance, the updater's
  // schedule, the assistant, the login item it asks for, the service notice
  // and the class reminders.
  virtual void launch() = 0;
  // Writes the update installer's start-up acknowledgement; throws.
  virtual void acknowledgeUpdate() = 0;
  // After a verified page load: the "state" event, a pending-import note,
  // and (unless the run only verifies, as its start flags say) the automatic
  // school sync.
  virtual void pageReady() = 0;

  // The app's whole state as the page sees it.
  virtual Json state() const = 0;
  // True while the updater's installer takes over: quit at once.
  virtual bool installing() const = 0;
  // What must happen before the app may quit: the VPN gives the network back
  // and a staged update is installed. Throws when either fails.
  virtual Task<void> prepareQuit() = 0;
  // Stops the timers and the worker at termination.
  virtual void terminate() = 0;
};

using CoreFactory = std::function<std::shared_ptr<AppCore>(const CoreSetup& setup)>;

}  // namespace mb
