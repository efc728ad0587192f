// The app mode's root object on the GTK side: it has the core built, opens
// the web host and the window, runs the sequence after each page load and
// owns the quit path.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/app_core.h"
#include "app/ui/app_menu.h"
#include "app/ui/quit_coordinator.h"
#include "app/web/browser_host.h"
#include "base/async/task.h"
#include "base/core/json_util.h"
#include "base/core/termination.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace mb {

class MainWindow;
class ApplicationDelegate;

// How the app was started and where its parts are.
struct DesktopConfig {
  std::vector<std::string> argv;                   // the original argument vector
  StartFlags start;                                // read from argv by the composition root
  std::filesystem::path stateDirectory;            // $XDG_CONFIG_HOME/Marrowby
  std::optional<std::filesystem::path> resources;  // the interface; nullopt: missing
  std::string version;                             // the version the page must report
  CoreFactory makeCore;                            // the store and the services
  // Called once the delegate exists, before its launch (tests watch it).
  std::function<void(ApplicationDelegate&)> onCreated;
};

class ApplicationDelegate : public std::enable_shared_from_this<ApplicationDelegate>,
                            public TerminationRequests,
                            private PageHost,
                            private QuitHost,
                            private MenuCommands,
                            private ShellView {
 public:
  // Builds the core over the store; throws the store's error.
  static std::shared_ptr<ApplicationDelegate> create(GtkApplication* app, DesktopConfig config,
                                                     bool allowLegacyMigration);
  ~ApplicationDelegate() override;
  ApplicationDelegate(const ApplicationDelegate&) = delete;
  ApplicationDelegate& operator=(const ApplicationDelegate&) = delete;

  // The launch: web host, window, menu, first background work.
  void launch();
  // Shows the main window (a second launch, the desktop's reopen).
  void reopen();

  // The one entry point of every quit source: the menu, Ctrl+Q, signals,
  // session logout, the updater and the assistant.
  void requestTermination() override { quit_->request(); }
  TerminateReply shouldTerminate() { return quit_->shouldTerminate(); }

  // The app's whole state as the page sees it.
  Json state() const { return core_->state(); }
  // The exit status the process ends with (1 after a failed verify-only run).
  int exitStatus() const { return exitStatus_; }
  bool quitting() const { return quit_->quitting(); }
  bool quitApproved() const { return quit_->approved(); }
  GtkWindow* window() const override;
  BrowserHost* browser() const { return browser_.get(); }
  AppCore& core() { return *core_; }

 private:
  ApplicationDelegate(GtkApplication* app, DesktopConfig config);

  void pageLoaded() override;
  void loadFailed(std::string title, std::string message) override;
  void willTerminate() override;
  void showAbout() override;
  void quit() override { requestTermination(); }
  void edit(const char* command) override;
  void showLanguage(const ShellLanguage& language) override;

  static Task<void> failLaunch(std::weak_ptr<ApplicationDelegate> weak, std::string message);
  static Task<void> afterPageLoad(std::weak_ptr<ApplicationDelegate> weak);
  static Task<void> alertThen(std::weak_ptr<ApplicationDelegate> weak, std::string title, std::string message);

  GtkApplication* app_;  // not owned; outlives the delegate
  DesktopConfig config_;
  std::shared_ptr<AppCore> core_;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<BrowserHost> browser_;  // destroyed before the core it calls
  std::unique_ptr<QuitCoordinator> quit_;  // over the core, built with it
  // Destroys a window of the delegate's own and drops its reference.
  struct WindowDestroy {
    void operator()(GtkWindow* window) const;
  };
  std::unique_ptr<GtkWindow, WindowDestroy> about_;  // the About window, made on first use
  std::string language_ = "en";  // the interface's language, as the menu bar shows it
  int exitStatus_ = 0;
};

}  // namespace mb
