// The app mode's root object: builds the service graph over the one state
// store, runs the launch, the sequence after each page load, the deferred
// quit and the clean-up at termination, and owns the bridge router.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/core/json_util.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace mb::school { class SchoolService; }
namespace mb::updater { class Updater; }
namespace mb::vpn { class VpnService; }
namespace mb::services { class UserServices; }
namespace mb::assistant { class AssistantService; }

namespace mb {

class LocalState;
class Workspace;
class BrowserHost;
class Router;
class MainWindow;

// The services the delegate owns, built over the store in this order.
struct ServiceSet {
  std::unique_ptr<school::SchoolService> school;
  std::unique_ptr<updater::Updater> updater;
  std::unique_ptr<vpn::VpnService> vpn;
  std::unique_ptr<services::UserServices> services;
  std::unique_ptr<assistant::AssistantService> assistant;
  std::unique_ptr<Workspace> workspace;
};
using ServiceFactory = std::function<ServiceSet(LocalState& store, const std::filesystem::path& stateDirectory)>;

// How the app was started and where its parts are.
struct DesktopConfig {
  std::vector<std::string> argv;          // the original argument vector
  std::filesystem::path stateDirectory;   // $XDG_CONFIG_HOME/Marrowby
  std::optional<std::filesystem::path> resources;  // the interface; nullopt: missing
  std::string version;                    // the version the page must report
  ServiceFactory makeServices;            // the services over the store
  // Called once the delegate exists, before its launch (tests watch it).
  std::function<void(class ApplicationDelegate&)> onCreated;
};

// The three answers to a termination request.
enum class TerminateReply { Now, Cancel, Later };

class ApplicationDelegate : public std::enable_shared_from_this<ApplicationDelegate> {
 public:
  // Opens the store and builds the services; throws the store's error.
  static std::shared_ptr<ApplicationDelegate> create(GtkApplication* app, DesktopConfig config,
                                                     bool allowLegacyMigration);
  ~ApplicationDelegate();
  ApplicationDelegate(const ApplicationDelegate&) = delete;
  ApplicationDelegate& operator=(const ApplicationDelegate&) = delete;

  // The launch: web host, hooks, window, menu, first background work.
  void launch();
  // Shows the main window (a second launch, the desktop's reopen).
  void reopen();

  // The app's whole state as the page sees it.
  Json state() const;
  // The bridge router.
  Task<Json> invoke(std::string method, Json args);

  // The one entry point of every quit source: the menu, Ctrl+Q, signals,
  // session logout, the updater and the assistant.
  void requestTermination();
  // The decision on one termination request; Later starts the deferred quit.
  TerminateReply shouldTerminate();

  // The exit status the process ends with (1 after a failed verify-only run).
  int exitStatus() const { return exitStatus_; }
  bool quitting() const { return quitting_; }
  bool quitApproved() const { return quitApproved_; }
  GtkWindow* window() const;
  BrowserHost* browser() const { return browser_.get(); }
  LocalState& store() { return *store_; }

 private:
  ApplicationDelegate(GtkApplication* app, DesktopConfig config);
  bool hasArgument(const std::string& flag) const;
  void installHooks();
  void buildMenu();
  void replyToTermination(bool terminate);
  void willTerminate();
  void quitNow();

  static Task<void> failLaunch(std::weak_ptr<ApplicationDelegate> weak, std::string message);
  static Task<void> pageLoaded(std::weak_ptr<ApplicationDelegate> weak);
  static Task<void> deferredQuit(std::weak_ptr<ApplicationDelegate> weak);
  static Task<void> applyLoginItem(std::weak_ptr<ApplicationDelegate> weak);
  static Task<void> fetchNotice(std::weak_ptr<ApplicationDelegate> weak);
  static Task<void> rebuildReminders(std::weak_ptr<ApplicationDelegate> weak);
  static Task<void> alertThen(std::weak_ptr<ApplicationDelegate> weak, std::string title,
                              std::string message);

  GtkApplication* app_;  // not owned; outlives the delegate
  DesktopConfig config_;
  std::unique_ptr<LocalState> store_;
  ServiceSet services_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<BrowserHost> browser_;
  bool quitting_ = false;      // a deferred quit is in progress
  bool quitApproved_ = false;  // the next termination request is granted at once
  bool terminated_ = false;    // the clean-up has run
  unsigned inhibitCookie_ = 0; // the logout inhibition while a quit is pending
  int exitStatus_ = 0;
};

}  // namespace mb
