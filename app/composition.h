// The composition root of the desktop app: the one place that builds the
// state store and every service, hands each the interfaces it needs through
// its constructor, and joins them to the page through the bridge router.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/bridge_handler.h"
#include "app/bridge/page_events.h"
#include "app/ui/app_core.h"
#include "assistant/assistant_service.h"
#include "school/school_service.h"
#include "services/announcements.h"
#include "services/user_services.h"
#include "updater/updater.h"
#include "vpn/vpn_service.h"

namespace mb {

class LocalState;
class Router;
class Workspace;

// The services of one run, built in this order.
struct ServiceSet {
  std::unique_ptr<school::SchoolService> school;
  std::unique_ptr<updater::Updater> updater;
  std::shared_ptr<vpn::VpnService> vpn;  // shared: its background tasks hold it weakly
  std::unique_ptr<services::UserServices> services;
  std::unique_ptr<assistant::AssistantService> assistant;
  std::unique_ptr<Workspace> workspace;
};

// Everything a service may be given when it is built. The references
// outlive the services.
struct ServiceContext {
  LocalState& store;
  std::filesystem::path stateDirectory;
  school::PageParser& parser;
  school::SyncEvents& schoolEvents;
  vpn::VpnEvents& vpnEvents;
  updater::UpdaterEvents& updaterEvents;
  updater::NetworkRelease& networkRelease;
  assistant::AssistantEvents& assistantEvents;
  services::UserAnnouncements& announcements;
  TerminationRequests& termination;
};

using ServiceFactory = std::function<ServiceSet(const ServiceContext& context)>;

// The services of this build.
ServiceSet makeDefaultServices(const ServiceContext& context);

// The user services of this build, over the school service built before.
std::unique_ptr<services::UserServices> makeUserServices(const ServiceContext& context,
                                                         school::SchoolService& school);

// The app's start flags in `argv`, each spelled by the part that writes it:
// the login item and the updater's installer.
StartFlags readStartFlags(const std::vector<std::string>& argv);

// The keys every store starts with, each from the part that owns it.
Json storeDefaults(const std::filesystem::path& stateDirectory, const std::string& version);

// The app's core over the store and the services: it builds them, runs the
// lifecycle (launch, page load, quit) and joins them to the page through
// the page's roles (the bridge, the school's page parser, where the events
// go), and the services tell the page through its page events.
class DesktopCore final : public AppCore,
                          public std::enable_shared_from_this<DesktopCore>,
                          private school::SyncEvents,
                          private updater::NetworkRelease {
 public:
  // Opens the store (throws its failure) and builds the services with
  // `makeServices`.
  static std::shared_ptr<DesktopCore> create(const CoreSetup& setup, const ServiceFactory& makeServices);
  ~DesktopCore() override;
  DesktopCore(const DesktopCore&) = delete;
  DesktopCore& operator=(const DesktopCore&) = delete;

  BridgeHandler& bridge() override { return page_; }
  void attach(std::shared_ptr<BrowserHost> page, GtkWindow* window) override;
  void launch() override;
  void acknowledgeUpdate() override;
  void pageReady() override;
  Json state() const override;
  bool installing() const override;
  Task<void> prepareQuit() override;
  void terminate() override;

  LocalState& store() { return *store_; }
  ServiceSet& services() { return services_; }

 private:
  // The page in each role the core's parts see it in: where the events go,
  // the window that opened windows belong to, the bridge its requests reach
  // and the school's page parser. Neither the page nor its window exists
  // before attach(): until then events go nowhere and parsing is cancelled.
  class Page final : public EventSink, public RouterHost, public BridgeHandler, public school::PageParser {
   public:
    explicit Page(DesktopCore& core) : core_(core) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    void attach(std::shared_ptr<BrowserHost> host, GtkWindow* window);
    void send(PageEvent event, const Json& value) override;
    GtkWindow* mainWindow() override { return window_; }
    Task<Json> invoke(std::string method, Json args) override;
    Task<Json> parse(std::string kind, Json data) override;
    // The menu bar and the page's date fields follow the interface's
    // language in the app's state, through the shell, once the page is
    // attached.
    void followLanguage(const Json& state);

   private:
    DesktopCore& core_;                // owns this
    std::weak_ptr<BrowserHost> host_;  // owned by the shell
    GtkWindow* window_ = nullptr;      // owned by the shell
    std::string language_;             // the stored choice the menu and the engine follow
  };

  explicit DesktopCore(const CoreSetup& setup);

  // What the services ask of the core.
  void automaticSyncFinished() override;
  Task<void> releaseNetwork() override;

  static Task<void> applyLoginItem(std::weak_ptr<DesktopCore> weak);
  static Task<void> fetchNotice(std::weak_ptr<DesktopCore> weak);
  static Task<void> rebuildReminders(std::weak_ptr<DesktopCore> weak);

  std::vector<std::string> argv_;
  StartFlags start_;
  std::filesystem::path stateDirectory_;
  std::string version_;
  TerminationRequests& termination_;
  ShellView& shell_;
  Page page_{*this};
  PageEvents events_{page_};  // what the services and the router tell the page
  std::unique_ptr<LocalState> store_;
  ServiceSet services_;
  std::unique_ptr<Router> router_;
};

// Runs the desktop app with this build's services to its end and returns
// the process's exit status. `argv` is the original argument vector.
int runDesktopApp(const std::vector<std::string>& argv, const std::filesystem::path& stateDirectory);

}  // namespace mb
