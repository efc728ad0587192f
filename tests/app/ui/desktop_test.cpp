// The desktop app in this process on a real GTK and WebKitGTK under Xvfb:
// launch, window, page-loaded sequence and the deferred quit from its
// sources, with fake VPN and updater services.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/async/executor.h"
#include "base/async/gio_await.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "base/core/unique_fd.h"
#include "app/composition.h"
#include "app/ui/app_delegate.h"
#include "app/ui/desktop_app.h"
#include "app/ui/desktop_workspace.h"
#include "app/ui/instance_lock.h"
#include "base/state/local_state.h"
#include "app/web/browser_host.h"
#include "assistant/assistant.h"
#include "tests/support/gui_support.h"
#include "tests/support/page_script.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace mb {
namespace {

using namespace std::chrono_literals;

// What the fakes saw and how they behave; shared by the test and the fakes.
struct World {
  int disconnects = 0;
  std::optional<std::string> disconnectFailure;
  bool holdDisconnect = false;
  test::Gate disconnectGate;
  updater::UpdateState updaterState = updater::UpdateState::idle;
  std::vector<bool> installs;  // the restart flag of each install
  int automaticSyncStarts = 0;
  int stops = 0;
  int noticeFetches = 0;
  int reminderRebuilds = 0;
  bool assistantReady = false;  // the assistant has its model and asks for the login item
  bool holdLaunch = false;      // the core's launch work waits for the test to run it
  // What the core gave the services it built.
  school::SyncEvents* schoolEvents = nullptr;
  // What the core gave the services it built.
  services::UserAnnouncements* announcements = nullptr;
  updater::NetworkRelease* networkRelease = nullptr;
  DesktopCore* core = nullptr;
};

struct FakeVpn final : vpn::VpnService {
  World* w;
  explicit FakeVpn(World* world) : w(world) {}
  vpn::VpnStatus status() const override { return vpn::VpnStatus{}; }
  vpn::SubscriptionInfo subscriptionInfo() const override { return {}; }
  vpn::SubscriptionInfo setSubscription(std::string) override { return {}; }
  vpn::SubscriptionInfo clearSubscription() override { return {}; }
  Task<vpn::NodeList> nodes() override { co_return vpn::NodeList{}; }
  Task<vpn::VpnStatus> connect(std::string) override { co_return vpn::VpnStatus{}; }
  Task<vpn::VpnStatus> disconnect() override {
    ++w->disconnects;
    if (w->holdDisconnect) co_await w->disconnectGate.wait();
    if (w->disconnectFailure) throw AppError(*w->disconnectFailure);
    co_return status();
  }
  Task<vpn::LatencyReport> latency() override { co_return vpn::LatencyReport{}; }
  Task<vpn::Reachability> wechat() override { co_return vpn::Reachability{}; }
};

struct FakeUpdater final : updater::Updater {
  World* w;
  explicit FakeUpdater(World* world) : w(world) {}
  updater::UpdateStatus status() const override { return {w->updaterState, "", std::nullopt, std::nullopt}; }
  std::filesystem::path directory() const override { return "/tmp/updates"; }
  bool beta() const override { return false; }
  void begin() override {}
  void check() override {}
  void channelChanged() override {}
  Task<void> install(bool restart) override {
    w->installs.push_back(restart);
    throw AppError("Move Marrowby to /opt/marrowby before updating.");
    co_return;
  }
};

struct FakeSchool final : school::SchoolService {
  World* w;
  explicit FakeSchool(World* world) : w(world) {}
  std::optional<school::Account> account() const override { return std::nullopt; }
  Task<Json> connect(school::SignIn) override { co_return Json::object(); }
  Task<Json> sync() override { co_return Json::object(); }
  void logout() override {}
  Task<Json> course(std::string) override { co_return Json::object(); }
  void startAutomaticSync() override { ++w->automaticSyncStarts; }
  void cancelAutomaticAttempt() override {}
  void stopAutomaticTimer() override { ++w->stops; }
  std::optional<std::vector<HttpCookie>> cookies() const override { return std::nullopt; }
};

// The notice is counted, never fetched: the service's host is outside.
struct FakeNotice final : services::ServiceNotice {
  World* w;
  explicit FakeNotice(World* world) : w(world) {}
  Task<void> fetch() override {
    ++w->noticeFetches;
    co_return;
  }
  std::optional<services::Notice> notice() const override { return std::nullopt; }
};

// The real reminders, counted.
struct CountedReminders final : services::ClassReminders {
  World* w;
  std::unique_ptr<services::ClassReminders> real;
  CountedReminders(World* world, std::unique_ptr<services::ClassReminders> reminders)
      : w(world), real(std::move(reminders)) {}
  Task<void> schedule() override {
    ++w->reminderRebuilds;
    co_await real->schedule();
  }
};

// An assistant whose model is in place: it asks for the login item until
// the flag is in the store, as the real one does.
struct ReadyAssistant final : assistant::AssistantService {
  LocalState& store;
  explicit ReadyAssistant(LocalState& s) : store(s) {}
  assistant::AssistantStatus status() const override {
    assistant::AssistantStatus status;
    status.eligible = true;
    status.phase = assistant::Phase::ready;
    return status;
  }
  bool wantsLoginItem() const override {
    const Json* applied = member(store.value(), "assistantLoginApplied");
    return applied == nullptr || *applied != Json(true);
  }
  void loginItemApplied() override { store.set("assistantLoginApplied", Json(true)); }
  void begin() override {}
  void pause() override {}
  void resume() override {}
  Task<std::string> ask(assistant::AssistantQuestion) override { co_return std::string(); }
  void relaunch() override {}
  void stopWorker() override {}
};

// The desktop core with its launch work held until the test runs it, once
// the page listens for the events that work sends.
struct HeldLaunchCore final : AppCore {
  std::shared_ptr<DesktopCore> core;
  explicit HeldLaunchCore(std::shared_ptr<DesktopCore> c) : core(std::move(c)) {}
  BridgeHandler& bridge() override { return core->bridge(); }
  void attach(std::shared_ptr<BrowserHost> page, GtkWindow* window) override { core->attach(std::move(page), window); }
  void launch() override {}
  void acknowledgeUpdate() override { core->acknowledgeUpdate(); }
  void pageReady() override { core->pageReady(); }
  Json state() const override { return core->state(); }
  bool installing() const override { return core->installing(); }
  Task<void> prepareQuit() override { return core->prepareQuit(); }
  void terminate() override { core->terminate(); }
};

class DesktopTest : public ::testing::Test {
 protected:
  DesktopConfig config(std::optional<std::filesystem::path> resources) {
    DesktopConfig c;
    c.argv = {"Marrowby"};
    c.stateDirectory = dir.path() / "state";
    c.resources = std::move(resources);
    c.version = "3.1.4";
    World* w = &world;
    ServiceFactory services = makeServices;
    c.makeCore = [w, services](const CoreSetup& setup) -> std::shared_ptr<AppCore> {
      std::shared_ptr<DesktopCore> core = DesktopCore::create(setup, services);
      w->core = core.get();
      if (w->holdLaunch) return std::make_shared<HeldLaunchCore>(core);
      return core;
    };
    return c;
  }

  // The fakes, and the interfaces the core gave them.
  ServiceFactory makeServices = [w = &world](const ServiceContext& context) {
    w->announcements = &context.announcements;
    w->networkRelease = &context.networkRelease;
    w->schoolEvents = &context.schoolEvents;
    ServiceSet set;
    set.school = std::make_unique<FakeSchool>(w);
    set.updater = std::make_unique<FakeUpdater>(w);
    set.vpn = std::make_unique<FakeVpn>(w);
    set.services = makeUserServices(context, *set.school);
    set.services->notice = std::make_unique<FakeNotice>(w);
    set.services->reminders = std::make_unique<CountedReminders>(w, std::move(set.services->reminders));
    if (w->assistantReady) {
      set.assistant = std::make_unique<ReadyAssistant>(context.store);
    } else {
      assistant::AssistantConfig assistant;
      assistant.supported = false;  // quiet: no download, no worker
      assistant.directory = context.stateDirectory / "assistant";
      set.assistant = std::make_unique<assistant::Assistant>(context.store, context.assistantEvents,
                                                             context.termination, std::move(assistant));
    }
    set.workspace = std::make_unique<DesktopWorkspace>();
    return set;
  };

  std::filesystem::path interfaceFolder() const { return std::filesystem::path(MB_SOURCE_DIR) / "resources/web"; }

  test::TempDir dir;
  World world;
};

// ---- scenario helpers: everything below runs inside the app's loop ----

// Fails unless the window has the given size.
void expectSize(GtkWindow* window, int width, int height, const char* what) {
  int w = 0;
  int h = 0;
  gtk_window_get_size(window, &w, &h);
  if (w != width || h != height) {
    throw AppError(std::string(what) + " is " + std::to_string(w) + "x" + std::to_string(h) + ".");
  }
}

[[noreturn]] void fail(const std::string& what, const std::string& text) {
  throw AppError(what + " '" + text + "'.");
}

// Waits (polling the main loop) until `done` holds; throws after `timeout`
// (stretched by the time scale).
Task<void> waitFor(std::function<bool()> done, std::string what, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + test::scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw AppError("Timed out waiting for " + what + ".");
    co_await sleepFor(20ms);
  }
}

// The shown top-level windows of `type`, which is T's GType, newest last.
template <typename T>
std::vector<T*> shownWindows(GType type) {
  std::vector<T*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found.push_back(static_cast<T*>(l->data));
    }
  }
  g_list_free(windows);
  return found;
}

// The open message dialogs, newest last.
std::vector<GtkMessageDialog*> alerts() { return shownWindows<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG); }

std::string alertText(GtkMessageDialog* dialog) {
  char* primary = nullptr;
  char* secondary = nullptr;
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
  std::string text = std::string(primary ? primary : "") + " | " + (secondary ? secondary : "");
  g_free(primary);
  g_free(secondary);
  return text;
}

using test::pressKeys;

Task<std::string> pageText(ApplicationDelegate* d, std::string expression) {
  return test::pageText(d->browser()->webView(), std::move(expression));
}

// Runs the app with `scenario` started once the delegate exists; records
// the scenario's failure for the test to report.
struct Scenario {
  std::function<Task<void>(ApplicationDelegate*)> body;
  std::string failure;
  bool finished = false;
};

Task<void> runScenario(Scenario* s, ApplicationDelegate* d) {
  try {
    co_await s->body(d);
  } catch (...) {
    s->failure = describe(std::current_exception());
    // Ends the run so the failure is reported rather than waited out.
    g_application_quit(g_application_get_default());
  }
  s->finished = true;
}

int runWith(DesktopConfig config, Scenario& scenario, bool singleInstance = false) {
  config.onCreated = [&scenario](ApplicationDelegate& d) { spawn(runScenario(&scenario, &d)); };
  return runDesktop(std::move(config), singleInstance);
}

// Starts the real executable as a second instance, its standard error in
// `errors`, and waits for its exit status while the loop runs.
Task<int> launchSecondInstance(std::vector<std::string> args, std::filesystem::path errors) {
  std::vector<char*> argv;
  std::string exe = std::string(MB_BINARY_DIR) + "/Marrowby.app/Contents/MacOS/Marrowby";
  argv.push_back(exe.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  UniqueFd errorFile(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!errorFile) throw AppError("The second instance's error file could not be created.");
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async_with_fds(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, -1,
                              -1, errorFile.get(), &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw AppError(message);
  }
  struct Exit {
    bool done = false;
    int status = -1;
  } exit;
  g_child_watch_add(pid, +[](GPid child, gint status, gpointer data) {
    auto* e = static_cast<Exit*>(data);
    e->status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    e->done = true;
    g_spawn_close_pid(child);
  }, &exit);
  co_await waitFor([&] { return exit.done; }, "the second instance");
  co_return exit.status;
}

// This process's standard error goes to a file while the object lives.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::filesystem::path& file) {
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::fflush(stderr);
    saved_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!out || !saved_ || ::dup2(out.get(), STDERR_FILENO) < 0) throw AppError("Standard error could not be redirected.");
  }
  ~StandardErrorToFile() {
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
  }
  StandardErrorToFile(const StandardErrorToFile&) = delete;
  StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

 private:
  UniqueFd saved_;  // the standard error to put back
};

// The first line of `log` that GIO wrote as a warning or a critical, or "".
std::string gioComplaint(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("GLib-GIO-WARNING") != std::string::npos || line.find("GLib-GIO-CRITICAL") != std::string::npos) {
      return line;
    }
  }
  return "";
}

Task<void> pageReady(World* w) { co_await waitFor([w] { return w->automaticSyncStarts >= 1; }, "the page-loaded sequence"); }

TEST_F(DesktopTest, OpensTheWindowShowsTheStateAndSavesItsFrame) {
  Scenario s;
  World* w = &world;
  std::string artefacts = std::string(MB_BINARY_DIR) + "/test-artifacts";
  s.body = [w, artefacts](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d, std::string artefacts) -> Task<void> {
    co_await pageReady(w);
    GtkWindow* window = d->window();
    if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) throw AppError("The window is not shown.");
    co_await waitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, "the window to map");
    expectSize(window, 1180, 820, "The window");
    if (std::string(gtk_window_get_title(window)) != "Marrowby") throw AppError("Wrong title.");
    // The page shows the state it received.
    std::string version;
    for (int i = 0; i < 100 && version != "3.1.4"; ++i) {
      version = co_await pageText(d, "document.getElementById('version').textContent");
      if (version != "3.1.4") co_await sleepFor(20ms);
    }
    if (version != "3.1.4") fail("The page shows the version", version);
    std::string note = co_await pageText(d, "document.getElementById('notification').textContent");
    if (note != "Old data was left untouched.") fail("The page shows the note", note);
    // The app's own entries win over stored keys of the same names.
    w->core->store().set("version", Json("0.0.0"));
    w->core->store().set("vpn", Json("stale"));
    Json state = d->state();
    if (state["version"] != "3.1.4" || !state["vpn"].is_object() || !state["update"].is_object() ||
        !state["assistant"].is_object() || state.contains("notice")) {
      fail("The state is", state.dump());
    }
    // A screenshot for the CI artefacts, once the page had time to paint.
    co_await sleepFor(2500ms);
    g_mkdir_with_parents(artefacts.c_str(), 0755);
    std::string shot = artefacts + "/shell-window.png";
    // Taken while the loop runs, so the window can paint meanwhile.
    const char* argv[] = {"/usr/bin/import", "-window", "root", shot.c_str(), nullptr};
    GPid pid = 0;
    bool shotDone = false;
    if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                      nullptr)) {
      g_child_watch_add(pid, +[](GPid child, gint, gpointer done) { g_spawn_close_pid(child); *static_cast<bool*>(done) = true; },
                        &shotDone);
      co_await waitFor([&] { return shotDone; }, "the screenshot");
    }
    // Closing hides the window; the app keeps running; a reopen shows it.
    gtk_window_resize(window, 900, 700);
    co_await waitFor([&] { int ww, hh; gtk_window_get_size(window, &ww, &hh); return ww == 900 && hh == 700; }, "the resize");
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    if (gtk_widget_get_visible(GTK_WIDGET(window))) throw AppError("Closing did not hide the window.");
    co_await sleepFor(50ms);
    if (d->quitting()) throw AppError("Closing the window started a quit.");
    d->reopen();
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) throw AppError("A reopen did not show the window.");
    d->requestTermination();
  }(w, d, artefacts); };
  // A pending import note reaches the page as a notification.
  makeServices = [base = makeServices](const ServiceContext& context) {
    context.store.set("migration", Json{{"status", "pending"}, {"message", "Old data was left untouched."}});
    return base(context);
  };
  DesktopConfig c = config(interfaceFolder());
  EXPECT_EQ(runWith(std::move(c), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.disconnects, 1);
  EXPECT_EQ(world.stops, 1) << "the clean-up ran once";

  // The next run starts with the saved frame.
  Scenario again;
  again.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    expectSize(d->window(), 900, 700, "The restored window");
    d->requestTermination();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), again), 0);
  EXPECT_EQ(again.failure, "");
}

// The open About window, or null.
GtkAboutDialog* aboutWindow() {
  const std::vector<GtkAboutDialog*> shown = shownWindows<GtkAboutDialog>(GTK_TYPE_ABOUT_DIALOG);
  return shown.empty() ? nullptr : shown.back();
}

// Whether two images hold the same pixels.
bool samePixels(GdkPixbuf* a, GdkPixbuf* b) {
  if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b) ||
      gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b)) {
    return false;
  }
  GBytes* left = gdk_pixbuf_read_pixel_bytes(a);
  GBytes* right = gdk_pixbuf_read_pixel_bytes(b);
  const bool same = g_bytes_equal(left, right) != FALSE;
  g_bytes_unref(left);
  g_bytes_unref(right);
  return same;
}

// The About window shows the project's icon, from the bundle, where GTK
// otherwise draws its broken-image icon, and a title in the interface's
// language; one window serves every showing, so its title follows a change
// of language.
TEST_F(DesktopTest, TheAboutWindowShowsTheBundlesIconAndATitleInTheInterfacesLanguage) {
  struct Case {
    const char* language;
    const char* title;
  };
  static constexpr Case kCases[] = {{"en", "About Marrowby"}, {"zh", "关于 Marrowby"}, {"en", "About Marrowby"}};
  Scenario s;
  World* w = &world;
  s.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    const std::string icon = std::string(MB_SOURCE_DIR) + "/app/main/cn.org.fenmoor.marrowby.svg";
    const std::unique_ptr<GdkPixbuf, void (*)(gpointer)> expected(
        gdk_pixbuf_new_from_file_at_size(icon.c_str(), 128, 128, nullptr), g_object_unref);
    if (!expected) throw AppError("The project's icon does not load.");
    std::string failure;
    for (const Case& c : kCases) {
      co_await pageText(d, std::string("window.ZELL.native('settings.language', { language: '") + c.language +
                               "' }); 'sent'");
      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "about", nullptr);
      co_await waitFor(
          [&] {
            GtkAboutDialog* shown = aboutWindow();
            const char* title = shown != nullptr ? gtk_window_get_title(GTK_WINDOW(shown)) : nullptr;
            return title != nullptr && std::string(title) == c.title;
          },
          std::string("the About window titled ") + c.title);
      GtkAboutDialog* about = aboutWindow();
      GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
      const char* iconName = gtk_about_dialog_get_logo_icon_name(about);
      if (logo == nullptr || !samePixels(logo, expected.get())) {
        failure = std::string("The About window's logo is ") + (iconName != nullptr ? iconName : "not the icon") +
                  " in " + c.language + ".";
        break;
      }
      gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CANCEL);
      if (aboutWindow() != nullptr) {
        failure = "Closing did not hide the About window.";
        break;
      }
    }
    if (!failure.empty()) throw AppError(failure);
    d->requestTermination();
  }(w, d); };
  // The interface as the build copies it into the bundle, beside the icon.
  EXPECT_EQ(runWith(config(std::filesystem::path(MB_BINARY_DIR) / "Marrowby.app/Contents/Resources"), s), 0);
  EXPECT_EQ(s.failure, "");
}

// The core's wiring of the services: a user-service announcement becomes
// the page event of its name, and the updater's network release awaits the
// VPN's disconnect and passes its failure on.
TEST_F(DesktopTest, WiresAnnouncementsAndTheUpdatersNetworkRelease) {
  Scenario s;
  World* w = &world;
  s.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    std::string listening = co_await pageText(
        d, "window.ZELL.on('notice', function (v) { window.seenNotice = JSON.stringify(v); }); 'ok'");
    if (listening != "ok") fail("Registering a listener gave", listening);
    services::Notice notice;
    notice.id = "n1";
    notice.title = "Closed Friday";
    notice.type = "info";
    w->announcements->noticeChanged(notice);
    const std::string expected = R"({"content":"","id":"n1","title":"Closed Friday","type":"info"})";
    std::string seen;
    for (int i = 0; i < 100 && seen != expected; ++i) {
      seen = co_await pageText(d, "String(window.seenNotice)");
      if (seen != expected) co_await sleepFor(20ms);
    }
    if (seen != expected) fail("The page saw", seen);

    co_await w->networkRelease->releaseNetwork();
    if (w->disconnects != 1) throw AppError("The hook did not disconnect the VPN.");
    w->disconnectFailure = "Network restoration was not confirmed.";
    std::string failure;
    try {
      co_await w->networkRelease->releaseNetwork();
    } catch (const AppError& e) {
      failure = e.message();
    }
    if (failure != "Network restoration was not confirmed.") fail("The hook's failure was", failure);
    w->disconnectFailure.reset();
    d->requestTermination();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), s), 0);
  EXPECT_EQ(s.failure, "");
}

TEST_F(DesktopTest, StartedAtLoginShowsNoWindowUntilASecondLaunchAsks) {
  Scenario s;
  World* w = &world;
  std::filesystem::path logs = dir.path();
  s.body = [w, logs](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d, std::filesystem::path logs) -> Task<void> {
    co_await pageReady(w);
    GtkWidget* window = GTK_WIDGET(d->window());
    if (window == nullptr || gtk_widget_get_visible(window)) throw AppError("A login start showed the window.");
    // Another login start changes nothing; a plain launch shows the window.
    // (Named vectors: g++ 12 rejects braced string lists in co_await.)
    std::vector<std::string> atLogin{"--autostart"};
    std::vector<std::string> plain;
    if (co_await launchSecondInstance(atLogin, logs / "login-start.err") != 0) {
      throw AppError("The second login start failed.");
    }
    co_await sleepFor(200ms);
    if (gtk_widget_get_visible(window)) throw AppError("A second login start showed the window.");
    if (co_await launchSecondInstance(plain, logs / "launch.err") != 0) throw AppError("The second launch failed.");
    co_await waitFor([&] { return gtk_widget_get_visible(window); }, "the window to be shown");
    d->requestTermination();
  }(w, d, logs); };
  DesktopConfig c = config(interfaceFolder());
  c.argv.push_back("--autostart");
  c.start = readStartFlags(c.argv);
  {
    StandardErrorToFile firstCopy(logs / "first.err");
    EXPECT_EQ(runWith(std::move(c), s, true), 0);
  }
  EXPECT_EQ(s.failure, "");
  // Handing over to the first instance, and taking a hand-over, leave GIO
  // nothing to complain of, in either copy.
  for (const char* log : {"first.err", "login-start.err", "launch.err"}) {
    std::string text = test::readFile(logs / log);
    std::fputs(text.c_str(), stderr);
    EXPECT_EQ(gioComplaint(text), "") << log;
  }
}

TEST_F(DesktopTest, AFailedDisconnectCancelsTheQuitWithAnAlert) {
  world.disconnectFailure = "Network restoration was not confirmed.";
  Scenario s;
  World* w = &world;
  s.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    co_await waitFor([&] { return gtk_window_has_toplevel_focus(d->window()); }, "keyboard focus");
    pressKeys("ctrl+q");
    co_await waitFor([] { return alerts().size() == 1; }, "the alert");
    std::string text = alertText(alerts()[0]);
    if (text != "Marrowby | Network restoration was not confirmed.") fail("The alert says", text);
    if (d->quitting() || w->disconnects != 1) throw AppError("The quit was not cancelled.");
    gtk_dialog_response(GTK_DIALOG(alerts()[0]), GTK_RESPONSE_OK);
    co_await waitFor([] { return alerts().empty(); }, "the alert to close");
    // SIGTERM takes the same path.
    std::raise(SIGTERM);
    co_await waitFor([&] { return w->disconnects == 2 && alerts().size() == 1; }, "the second alert");
    gtk_dialog_response(GTK_DIALOG(alerts()[0]), GTK_RESPONSE_OK);
    // With the VPN restored, the quit goes through.
    w->disconnectFailure.reset();
    std::raise(SIGHUP);
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.disconnects, 3);
}

// A session manager on the test's bus (python3-dbusmock with our template),
// started by the test and ended by pid.
class SessionManager {
 public:
  SessionManager() {
    std::string tmpl = std::string(MB_SOURCE_DIR) + "/tests/app/ui/session_manager.py";
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", tmpl.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, &pid_,
                       &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw AppError("The session manager did not start: " + message);
    }
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    test::pollUntil([&] { return owned(); }, 10s);
    if (!owned()) throw AppError("The session manager did not take its name.");
  }
  ~SessionManager() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Emits a signal of the session on the registered client's object.
  void emitToClient(const char* signal) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(0));
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.gnome.SessionManager", "/org/gnome/SessionManager/Client1", "org.freedesktop.DBus.Mock",
        "EmitSignal", g_variant_new("(sssav)", "org.gnome.SessionManager.ClientPrivate", signal, "u", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) throw AppError("The session manager did not emit the signal.");
    g_variant_unref(reply);
  }

  // The session manager's methods called so far, in order; a registration
  // is listed with its application and an inhibition with its reason.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                                  "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                                  G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    if (reply == nullptr) throw AppError("The session manager did not list its calls.");
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tsav))", &iter);
    guint64 time = 0;
    const char* name = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(iter, "(t&sav)", &time, &name, &args)) {
      std::string call = name;
      GVariant* arg = nullptr;
      for (int i = 0; g_variant_iter_loop(args, "v", &arg); ++i) {
        if ((call == "Inhibit" && i == 2) || (call == "RegisterClient" && i == 0)) {
          call += ": " + std::string(g_variant_get_string(arg, nullptr));
        }
      }
      out.push_back(call);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

 private:
  bool owned() {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }

  GPid pid_ = 0;
  GDBusConnection* bus_ = nullptr;
};

// The session ending (its query to the registered client) takes the same
// deferred quit as the menu: logout is held off while the VPN disconnects,
// and the run ends.
TEST_F(DesktopTest, TheSessionsQueryToEndQuitsThroughTheDeferredPath) {
  SessionManager session;
  Scenario s;
  World* w = &world;
  SessionManager* sm = &session;
  s.body = [w, sm](ApplicationDelegate* d) -> Task<void> { return [](World* w, SessionManager* sm, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    if (d->quitting()) throw AppError("The app quits before the session asks.");
    // The run ends through the deferred quit; the checks below show it went
    // that way. Nothing here may wait on the delegate, which is gone once
    // the run has ended.
    sm->emitToClient("QueryEndSession");
  }(w, sm, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.disconnects, 1);
  EXPECT_EQ(world.stops, 1);
  // Other clients of the bus (the accessibility launcher) register too.
  const std::string ours = std::string("RegisterClient: ") + AppIdentity::kBundleIdentifier;
  std::vector<std::string> calls = session.calls();
  std::erase_if(calls, [&](const std::string& c) { return c.starts_with("RegisterClient") && c != ours; });
  const std::vector<std::string> expected = {ours, "Inhibit: Marrowby is restoring the network.", "Uninhibit"};
  EXPECT_EQ(calls, expected);
}

TEST_F(DesktopTest, RefusesASecondQuitWhileTheFirstIsDisconnecting) {
  world.holdDisconnect = true;
  Scenario s;
  World* w = &world;
  s.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    co_await waitFor([&] { return gtk_window_has_toplevel_focus(d->window()); }, "keyboard focus");
    pressKeys("ctrl+q");
    co_await waitFor([&] { return w->disconnectGate.waiting() == 1; }, "the disconnect");
    if (d->shouldTerminate() != TerminateReply::Cancel) throw AppError("A second quit was not refused.");
    std::raise(SIGINT);
    co_await sleepFor(100ms);
    if (w->disconnects != 1) throw AppError("A second quit disconnected again.");
    w->disconnectGate.openOne();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.disconnects, 1);
}

TEST_F(DesktopTest, QuitsAtOnceWhileInstallingAndInstallsAStagedUpdateOtherwise) {
  world.updaterState = updater::UpdateState::ready;
  Scenario s;
  World* w = &world;
  s.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    d->requestTermination();
    co_await waitFor([] { return alerts().size() == 1; }, "the install failure alert");
    if (w->installs != std::vector<bool>{false}) throw AppError("The staged update was not installed without restart.");
    if (d->quitting()) throw AppError("The failed install did not cancel the quit.");
    gtk_dialog_response(GTK_DIALOG(alerts()[0]), GTK_RESPONSE_OK);
    w->updaterState = updater::UpdateState::installing;
    d->requestTermination();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.disconnects, 1) << "installing quits without disconnecting";
}

TEST_F(DesktopTest, AMissingParserScriptEndsTheLaunchWithAnAlert) {
  test::writeFiles(dir.path() / "resources", {{"index.html", "<p>x</p>"}});
  Scenario s;
  s.body = [](ApplicationDelegate* d) -> Task<void> { return [](ApplicationDelegate* d) -> Task<void> {
    co_await waitFor([] { return alerts().size() == 1; }, "the alert");
    std::string text = alertText(alerts()[0]);
    if (text.rfind("Marrowby | ", 0) != 0 || text.find("school-parser.js") == std::string::npos) {
      fail("The alert says", text);
    }
    if (d->window() != nullptr) throw AppError("A window was made.");
    gtk_dialog_response(GTK_DIALOG(alerts()[0]), GTK_RESPONSE_OK);
  }(d); };
  EXPECT_EQ(runWith(config(dir.path() / "resources"), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.disconnects, 0) << "a failed launch quits at once";

  Scenario missing;
  missing.body = [](ApplicationDelegate*) -> Task<void> { return []() -> Task<void> {
    co_await waitFor([] { return alerts().size() == 1; }, "the alert");
    std::string text = alertText(alerts()[0]);
    if (text != "Marrowby | The application's resources are missing.") fail("The alert says", text);
    gtk_dialog_response(GTK_DIALOG(alerts()[0]), GTK_RESPONSE_OK);
  }(); };
  EXPECT_EQ(runWith(config(std::nullopt), missing), 0);
  EXPECT_EQ(missing.failure, "");
}

// Listens for "state" events on the page; `seenStates` gives them in order.
// The page-loaded sequence's own "state" event is let through first: the
// page shows the version it carries.
Task<void> listenForStates(ApplicationDelegate* d) {
  std::string version;
  for (int i = 0; i < 200 && version != "3.1.4"; ++i) {
    version = co_await pageText(d, "document.getElementById('version').textContent");
    if (version != "3.1.4") co_await sleepFor(20ms);
  }
  if (version != "3.1.4") fail("The page shows the version", version);
  std::string listening = co_await pageText(
      d, "window.states = []; window.ZELL.on('state', function (v) { window.states.push(v); }); 'ok'");
  if (listening != "ok") fail("Registering a listener gave", listening);
}

Task<Json> seenStates(ApplicationDelegate* d) {
  co_return Json::parse(co_await pageText(d, "JSON.stringify(window.states)"));
}

// Waits until the page has seen `count` "state" events and gives them.
Task<Json> awaitStates(ApplicationDelegate* d, std::size_t count) {
  Json states = Json::array();
  for (int i = 0; i < 200 && states.size() < count; ++i) {
    states = co_await seenStates(d);
    if (states.size() < count) co_await sleepFor(50ms);
  }
  if (states.size() < count) fail("The page saw only", states.dump());
  co_return states;
}

// The state file as the run left it ({} when nothing was written).
Json savedState(const std::filesystem::path& stateDirectory) {
  const std::filesystem::path file = stateDirectory / "native-state.json";
  return std::filesystem::exists(file) ? Json::parse(test::readFile(file)) : Json::object();
}

// When the assistant asks for the login item, the launch saves the setting,
// records the flag and sends "state"; a save that fails changes nothing,
// so the next launch asks again.
TEST_F(DesktopTest, TheAssistantsLoginItemIsSavedOnceItsSaveSucceeds) {
  world.assistantReady = true;
  world.holdLaunch = true;
  const std::filesystem::path autostart = std::filesystem::path(g_get_user_config_dir()) / "autostart";
  const std::filesystem::path entry = autostart / (std::string(AppIdentity::kBundleIdentifier) + ".desktop");
  std::filesystem::remove_all(autostart);
  std::filesystem::create_directories(autostart.parent_path());
  test::writeFile(autostart, "in the way");  // its folder cannot be made: the save fails

  Scenario refused;
  World* w = &world;
  refused.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    co_await listenForStates(d);
    w->core->launch();
    co_await sleepFor(500ms);
    Json states = co_await seenStates(d);
    if (!states.empty()) fail("A failed save sent", states.dump());
    d->requestTermination();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), refused), 0);
  EXPECT_EQ(refused.failure, "");
  const std::filesystem::path stateDirectory = dir.path() / "state";
  EXPECT_FALSE(savedState(stateDirectory).contains("assistantLoginApplied"));
  EXPECT_NE(savedState(stateDirectory).value("autostart", false), true);

  std::filesystem::remove(autostart);
  world.automaticSyncStarts = 0;  // the next run's page-loaded sequence is awaited afresh
  Scenario retried;
  retried.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    co_await listenForStates(d);
    w->core->launch();
    Json states = co_await awaitStates(d, 1);
    if (states[0].value("assistantLoginApplied", false) != true || states[0].value("autostart", false) != true) {
      fail("The state after the save is", states[0].dump());
    }
    d->requestTermination();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), retried), 0);
  EXPECT_EQ(retried.failure, "");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(savedState(stateDirectory).value("assistantLoginApplied", false), true);
  EXPECT_EQ(savedState(stateDirectory).value("autostart", false), true);
}

// At launch the notice is fetched and the reminders rebuilt; each automatic
// sync sends "state" and rebuilds the reminders. A verify-only run does
// neither at launch: it checks a staged bundle and quits.
TEST_F(DesktopTest, LaunchAndAutomaticSyncsRefreshTheNoticeStateAndReminders) {
  Scenario s;
  World* w = &world;
  s.body = [w](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d) -> Task<void> {
    co_await pageReady(w);
    co_await waitFor([w] { return w->noticeFetches == 1 && w->reminderRebuilds == 1; }, "the launch work");
    co_await listenForStates(d);
    w->schoolEvents->automaticSyncFinished();
    co_await awaitStates(d, 1);
    co_await waitFor([w] { return w->reminderRebuilds == 2; }, "the rebuild after the sync");
    w->schoolEvents->automaticSyncFinished();
    co_await awaitStates(d, 2);
    co_await waitFor([w] { return w->reminderRebuilds == 3; }, "the rebuild after the second sync");
    d->requestTermination();
  }(w, d); };
  EXPECT_EQ(runWith(config(interfaceFolder()), s), 0);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(world.noticeFetches, 1);

  world.noticeFetches = world.reminderRebuilds = world.automaticSyncStarts = 0;
  Scenario verifying;
  verifying.body = [](ApplicationDelegate*) -> Task<void> { co_return; };
  DesktopConfig c = config(interfaceFolder());
  c.argv.push_back("--marrowby-update-verify-only");
  c.start = readStartFlags(c.argv);
  EXPECT_EQ(runWith(std::move(c), verifying), 0);
  EXPECT_EQ(verifying.failure, "");
  EXPECT_EQ(world.noticeFetches, 0);
  EXPECT_EQ(world.reminderRebuilds, 0);
  EXPECT_EQ(world.automaticSyncStarts, 0);
}

// The earlier build's data is imported only by the one instance that holds
// the instance lock; while another holds it, the import is refused and the
// page is told why.
TEST_F(DesktopTest, TheImportIsRefusedWhileAnotherInstanceHoldsTheLock) {
  const std::string refusal =
      "Old data was left untouched because its format could not be safely migrated. "
      "Quit the previous Marrowby application before importing its saved data.";
  struct Case {
    const char* folder;
    bool lockHeld;
    bool otherWithoutRuntimeFolder;  // the other instance started from a shell without XDG_RUNTIME_DIR
  } cases[] = {{"held", true, false}, {"held-from-a-shell", true, true}, {"free", false, false}};
  for (const Case& c : cases) {
    const std::filesystem::path stateDirectory = dir.path() / c.folder;
    // Earlier storage that the reader refuses: only the lock decides which
    // sentence the page shows.
    std::filesystem::create_directories(stateDirectory / "Local Storage" / "leveldb");
    test::writeFile(stateDirectory / "Local Storage" / "leveldb" / "CURRENT", "");
    std::optional<InstanceLock> other;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtimeFolder = runtime ? runtime : "";
    if (c.otherWithoutRuntimeFolder) ::unsetenv("XDG_RUNTIME_DIR");
    if (c.lockHeld) other.emplace(stateDirectory);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    ASSERT_EQ(c.lockHeld, other && other->held());
    std::string note;
    world.automaticSyncStarts = 0;  // each run's page-loaded sequence is awaited afresh
    Scenario s;
    World* w = &world;
    s.body = [w, &note](ApplicationDelegate* d) -> Task<void> { return [](World* w, ApplicationDelegate* d, std::string* note) -> Task<void> {
      co_await pageReady(w);
      for (int i = 0; i < 100 && note->empty(); ++i) {
        *note = co_await pageText(d, "document.getElementById('notification').textContent");
        if (note->empty()) co_await sleepFor(20ms);
      }
      d->requestTermination();
    }(w, d, &note); };
    DesktopConfig setup = config(interfaceFolder());
    setup.stateDirectory = stateDirectory;
    EXPECT_EQ(runWith(std::move(setup), s), 0) << c.folder;
    EXPECT_EQ(s.failure, "") << c.folder;
    if (c.lockHeld) {
      EXPECT_EQ(note, refusal) << c.folder;
    } else {
      EXPECT_TRUE(note.starts_with("Old data was left untouched because its format could not be safely migrated. "
                                   "Legacy data could not be read safely ("))
          << note;
    }
  }
}

}  // namespace
}  // namespace mb
