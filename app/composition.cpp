/*
 * Builds the store, the services and the router of one run, then drives them through launch, page
 * load and quit. DesktopCore::create opens the store first, builds the services over it and the
 * router over both. Requests go from Page::invoke through the router to the services; the services
 * answer through the page events or through the core's private callbacks. The page is a member of
 * the core from the start, but reaches a browser only after attach. Tasks spawned here take the
 * core weakly and lock it when they run.
 */
#include "app/composition.h"

#include <algorithm>
#include <exception>

#include "app/bridge/router.h"
#include "app/ui/app_delegate.h"
#include "app/ui/desktop_app.h"
#include "app/ui/desktop_workspace.h"
#include "app/web/browser_host.h"
#include "app/web/school_parser.h"
#include "assistant/assistant.h"
#include "base/async/executor.h"
#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/core/identity.h"
#include "base/state/local_state.h"
#include "legacy/importer.h"
#include "school/school_client.h"
#include "school/school_store.h"
#include "services/interface_language.h"
#include "services/login_item.h"
#include "services/notification_center_fdo.h"
#include "services/service_hosts.h"
#include "services/user_store.h"
#include "updater/channel.h"
#include "updater/native_updater.h"
#include "updater/release_settings.h"
#include "updater/update_files.h"
#include "updater/installer.h"

namespace mb {

// The school service must be built before the user services, which take it by reference.
// ServiceSet also declares it first, so on destruction it goes last and that reference stays
// valid.
ServiceSet makeDefaultServices(const ServiceContext& context) {
  ServiceSet set;
  set.school = school::makeSchoolService(context.store, context.parser, context.schoolEvents);
  updater::UpdaterConfig updates;
  updates.directory = updater::updatesFolder(context.stateDirectory);
  updates.release = updater::buildReleaseSettings();
  updates.currentVersion = AppIdentity::version();
  updates.executable = executablePath();
  set.updater = std::make_unique<updater::NativeUpdater>(context.store, std::move(updates), context.updaterEvents,
                                                         context.networkRelease, context.termination);
  set.vpn = vpn::makeVpnService(context.store, context.vpnEvents, elevator(), context.stateDirectory);
  set.services = makeUserServices(context, *set.school);
  assistant::AssistantConfig assistant;
  assistant.directory = context.stateDirectory / "assistant";
  set.assistant = std::make_unique<assistant::Assistant>(context.store, context.assistantEvents, context.termination,
                                                         std::move(assistant));
  set.workspace = std::make_unique<DesktopWorkspace>();
  return set;
}

// The order of construction matters: later parts take references to earlier ones through their
// pointers, and a pointer not yet filled would be dereferenced as null. For example, settings
// needs reminders, forum and campus, and lookWatcher in turn needs settings.
std::unique_ptr<services::UserServices> makeUserServices(const ServiceContext& context,
                                                         school::SchoolService& school) {
  using namespace services;
  auto u = std::make_unique<UserServices>();
  const ServiceHosts hosts = buildServiceHosts();
  u->store = std::make_unique<UserStore>(context.store);
  u->clock = std::make_unique<SystemClock>();
  u->http = std::make_unique<UserHttp>(hosts);
  u->look = std::make_unique<GtkWindowLook>();
  u->links = std::make_unique<DefaultBrowser>();
  u->loginItem = std::make_unique<XdgAutostart>(XdgAutostart::userConfigHome(), executablePath());
  u->notifications = std::make_unique<FdoNotificationCenter>(context.stateDirectory, *u->clock);
  u->reminders = std::make_unique<ReminderService>(*u->store, *u->notifications, *u->clock);
  u->forum = std::make_unique<ForumWindow>(*u->store, school, *u->http, *u->look, *u->links, context.announcements,
                                           hosts, *u->clock);
  u->campus = std::make_unique<CampusWindow>(*u->store, *u->look);
  u->settings = std::make_unique<SettingsService>(*u->store, *u->loginItem, *u->look, *u->reminders, *u->forum,
                                                  *u->campus, context.announcements);
  u->lookWatcher = std::make_unique<PortalLookWatcher>(*u->look, *u->settings);
  u->translator = std::make_unique<Translator>(*u->http, hosts);
  u->notice = std::make_unique<NoticeService>(*u->store, *u->http, context.announcements, hosts);
  return u;
}

// Each flag is looked for anywhere in the vector, whatever its position, and both can be set in
// one run.
StartFlags readStartFlags(const std::vector<std::string>& argv) {
  const auto has = [&argv](std::string_view flag) { return std::find(argv.begin(), argv.end(), flag) != argv.end(); };
  return StartFlags{.atLogin = has(services::kAutostartFlag), .verifyOnly = has(updater::kVerifyOnlyFlag)};
}

Json storeDefaults(const std::filesystem::path& stateDirectory, const std::string& version) {
  Json defaults = Json::object();
  // The user services' look and reminders.
  defaults["appearance"] = "system";
  defaults["accent"] = "default";
  defaults["reminders"] = true;
  // Worked out from the state directory and the version, unlike the fixed values around it.
  defaults["channel"] = updater::defaultChannel(stateDirectory, version);
  // The page's to-do list, kept by the router.
  defaults["todos"] = Json::array();
  defaults["snapshot"] = school::SchoolStore::emptySnapshot();
  return defaults;
}

// ---- building ----

DesktopCore::DesktopCore(const CoreSetup& setup)
    : argv_(setup.argv),
      start_(setup.start),
      stateDirectory_(setup.stateDirectory),
      version_(setup.version),
      termination_(setup.termination),
      shell_(setup.shell) {}

// Defined here because the header only forward-declares LocalState, Router and Workspace, and
// unique_ptr needs the complete types to delete them. Members go in reverse order: the router
// first, then the services, then the store they refer to.
DesktopCore::~DesktopCore() = default;

std::shared_ptr<DesktopCore> DesktopCore::create(const CoreSetup& setup, const ServiceFactory& makeServices) {
  // The constructor is private, so make_shared cannot reach it. If a later step throws, this
  // pointer frees the partly built core and the caller receives nothing.
  std::shared_ptr<DesktopCore> self(new DesktopCore(setup));
  std::unique_ptr<LegacyImporter> importer = legacy::makeImporter();
  self->store_ = std::make_unique<LocalState>(setup.stateDirectory, setup.allowLegacyMigration, *importer,
                                              storeDefaults(setup.stateDirectory, setup.version));
  // The core's callback interfaces are private bases, so only a member such as this one may pass
  // the core as them. While the services are being built router_ is still null, and state() cannot
  // be used until it is set below.
  DesktopCore& core = *self;
  PageEvents& events = self->events_;
  self->services_ = makeServices(ServiceContext{
      .store = *self->store_,
      .stateDirectory = setup.stateDirectory,
      .parser = self->page_,
      .schoolEvents = core,
      .vpnEvents = events,
      .updaterEvents = events,
      .networkRelease = core,
      .assistantEvents = events,
      .announcements = events,
      .termination = setup.termination,
  });
  ServiceSet& s = self->services_;
  // The router receives references to objects the core owns, so it must not outlive the core's
  // store_ and services_.
  self->router_ = std::make_unique<Router>(
      Router::Services{
          .store = *self->store_,
          .school = *s.school,
          .updater = *s.updater,
          .vpn = *s.vpn,
          .settings = *s.services->settings,
          .reminders = *s.services->reminders,
          .translator = *s.services->translator,
          .forum = *s.services->forum,
          .campus = *s.services->campus,
          .notice = *s.services->notice,
          .assistant = *s.assistant,
          .workspace = *s.workspace,
      },
      events, self->page_, setup.version);
  return self;
}

// ---- the page ----

void DesktopCore::attach(std::shared_ptr<BrowserHost> page, GtkWindow* window) { page_.attach(page, window); }

void DesktopCore::Page::attach(std::shared_ptr<BrowserHost> host, GtkWindow* window) {
  host_ = host;
  window_ = window;
}

// The language is followed before the event is forwarded, so the shell's own parts change first.
// Without a living host the event is dropped, with no error and no queue.
void DesktopCore::Page::send(PageEvent event, const Json& value) {
  // The app's state carries the interface's language, which the shell's own
  // parts follow as the page does.
  switch (event) {
    case PageEvent::kState:
      followLanguage(value);
      break;
    default:
      break;
  }
  if (std::shared_ptr<BrowserHost> host = host_.lock()) host->event(std::string(pageEventName(event)), value);
}

void DesktopCore::Page::followLanguage(const Json& state) {
  // Returns before language_ is recorded, so the first call after attach still applies the choice.
  if (window_ == nullptr) return;
  const std::string* stored = stringMember(state, "language");
  const std::string choice = stored != nullptr ? *stored : "system";
  // Stops repeated state events from setting the shell again. language_ starts empty, so a first
  // "system" differs and is shown; a second "system" ends here.
  if (choice == language_) return;
  language_ = choice;
  const std::vector<std::string> desktop = services::desktopLanguages();
  core_.shell_.showLanguage(
      ShellLanguage{services::interfaceLanguage(choice, desktop), services::webLanguages(choice, desktop)});
}

Task<Json> DesktopCore::Page::invoke(std::string method, Json args) {
  // The core outlives every request that reached it.
  std::shared_ptr<DesktopCore> keep = core_.shared_from_this();
  co_return co_await keep->router_->invoke(std::move(method), std::move(args));
}

Task<Json> DesktopCore::Page::parse(std::string kind, Json data) {
  // The strong reference lives in the coroutine's frame, so the host stays alive until the parse
  // ends, even if its owner lets go of it meanwhile.
  std::shared_ptr<BrowserHost> host = host_.lock();
  if (!host) throw CancelledError();
  co_return co_await parseSchoolPage(*host, std::move(kind), std::move(data));
}

Json DesktopCore::state() const { return router_->state(); }

// ---- launch and page load ----

void DesktopCore::launch() {
  // The spawned tasks get a weak reference, so a task that has not yet started does not keep the
  // core alive.
  std::weak_ptr<DesktopCore> weak = weak_from_this();
  // Reads the store directly, because no state event has passed through the page yet. It has an
  // effect only if attach came first.
  page_.followLanguage(store_->value());
  services_.services->settings->applyWindowAppearance();
  services_.updater->begin();
  services_.assistant->begin();
  if (services_.assistant->wantsLoginItem()) spawn(applyLoginItem(weak));
  // A verify-only run checks a staged bundle and quits: it asks no outside
  // host for the notice and leaves the reminders (and the store) alone.
  if (start_.verifyOnly) return;
  spawn(fetchNotice(weak));
  spawn(rebuildReminders(weak));
}

void DesktopCore::acknowledgeUpdate() { updater::UpdateInstaller::acknowledge(argv_, stateDirectory_); }

void DesktopCore::pageReady() {
  // The state goes out first, so the page has it before the migration's notification arrives.
  events_.state(state());
  const Json* migration = member(store_->value(), "migration");
  const std::string* status = migration != nullptr ? stringMember(*migration, "status") : nullptr;
  const std::string* message = migration != nullptr ? stringMember(*migration, "message") : nullptr;
  // Both texts must be present and the status must be exactly "pending"; otherwise the page is
  // told nothing.
  if (status != nullptr && *status == "pending" && message != nullptr) events_.notification(*message);
  // Automatic sync waits for this point because the parser handed to the school service works
  // through the page's browser, and Page::parse cancels without one.
  if (!start_.verifyOnly) services_.school->startAutomaticSync();
}

// Reached from the school service through SyncEvents. The page gets the state at once, while the
// reminders are rebuilt in a task of their own.
void DesktopCore::automaticSyncFinished() {
  events_.state(state());
  spawn(rebuildReminders(weak_from_this()));
}

Task<void> DesktopCore::applyLoginItem(std::weak_ptr<DesktopCore> weak) {
  // Locked once for the whole task: a core that is already gone ends it quietly, and a living one
  // is held across the waits below.
  auto self = weak.lock();
  if (!self) co_return;
  services::SettingsPatch patch;
  // Only autostart is filled in, so the patch carries no other setting.
  patch.autostart = true;
  try {
    co_await self->services_.services->settings->save(std::move(patch));
  } catch (...) {
    co_return;  // the next launch tries again
  }
  try {
    // Reached only after the save succeeded, so the assistant is never told of a login item that
    // failed. A failure here is swallowed, and the page still receives the new state.
    self->services_.assistant->loginItemApplied();
  } catch (...) {
  }
  self->events_.state(self->state());
}

Task<void> DesktopCore::fetchNotice(std::weak_ptr<DesktopCore> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  // launch does not wait for this task, so a failed fetch has no caller to go to and is dropped.
  try {
    co_await self->services_.services->notice->fetch();
  } catch (...) {
  }
}

Task<void> DesktopCore::rebuildReminders(std::weak_ptr<DesktopCore> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  // Serves both launch and the end of an automatic sync. A failure is dropped, so it disturbs
  // neither.
  try {
    co_await self->services_.services->reminders->schedule();
  } catch (...) {
  }
}

// ---- quitting ----

bool DesktopCore::installing() const { return services_.updater->status().state == updater::UpdateState::installing; }

Task<void> DesktopCore::prepareQuit() {
  // Keeps the core alive while the coroutine is suspended, since the code after each wait uses its
  // members.
  std::shared_ptr<DesktopCore> keep = shared_from_this();
  co_await services_.vpn->disconnect();
  // The state is read only after the disconnect has finished, as it may change during the wait. If
  // the disconnect throws, the install is not reached.
  if (services_.updater->status().state == updater::UpdateState::ready) co_await services_.updater->install(false);
}

// The updater's way to have the VPN disconnected, through NetworkRelease. It does the first step
// of prepareQuit without going on to an install.
Task<void> DesktopCore::releaseNetwork() {
  std::shared_ptr<DesktopCore> keep = shared_from_this();
  co_await services_.vpn->disconnect();
}

// Does not wait for anything, unlike prepareQuit. The timer is stopped before the running attempt
// is cancelled, so it cannot start another one afterwards.
void DesktopCore::terminate() {
  services_.school->stopAutomaticTimer();
  services_.school->cancelAutomaticAttempt();
  services_.assistant->stopWorker();
}

// ---- the desktop app of this build ----

int runDesktopApp(const std::vector<std::string>& argv, const std::filesystem::path& stateDirectory) {
  DesktopConfig config;
  config.argv = argv;
  config.start = readStartFlags(argv);
  config.stateDirectory = stateDirectory;
  std::filesystem::path resources = resourcesPath();
  std::error_code ec;
  // The overload with an error code reports a missing or unreadable folder as false instead of
  // throwing; config.resources then keeps its default.
  if (std::filesystem::is_directory(resources, ec)) config.resources = resources;
  config.version = AppIdentity::version();
  // The core is made later, from inside runDesktop, because CoreSetup carries the shell and the
  // termination requests, which do not exist here yet.
  config.makeCore = [](const CoreSetup& setup) -> std::shared_ptr<AppCore> {
    return DesktopCore::create(setup, &makeDefaultServices);
  };
  return runDesktop(std::move(config), true);
}

}  // namespace mb
