#include "app/ui/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <csignal>
#include <cstdio>

#include "app/ui/app_delegate.h"
#include "app/ui/instance_lock.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"

namespace mb {
namespace {

constexpr const char* kNoDisplay = "Marrowby needs a graphical display, and none is available.";

void fail(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Everything the GTK callbacks need, alive for the whole run.
struct Run {
  DesktopConfig config;
  bool allowLegacyMigration = false;
  std::shared_ptr<ApplicationDelegate> delegate;
  bool launched = false;
  int status = 0;
};

gboolean onSignal(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->delegate) run->delegate->requestTermination();
  return G_SOURCE_CONTINUE;
}

// The primary instance's start (its own command line carries argv0 only;
// the flags are read from the original vector).
int onCommandLine(GApplication* app, GApplicationCommandLine*, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->launched) {
    if (run->delegate) run->delegate->reopen();
    return 0;
  }
  run->launched = true;
  try {
    run->delegate = ApplicationDelegate::create(GTK_APPLICATION(app), run->config, run->allowLegacyMigration);
  } catch (...) {
    fail(describe(std::current_exception()));
    run->status = 1;
    return 1;
  }
  // The delegate's quit path decides when the run ends.
  g_application_hold(app);
  if (run->config.onCreated) run->config.onCreated(*run->delegate);
  run->delegate->launch();
  return 0;
}

// A second launch asks the primary to show its window.
void onActivate(GApplication*, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->delegate) run->delegate->reopen();
}

// A second copy's run ends at its local options, with status 0.
gint endAfterHandOver(GApplication*, GVariantDict*, gpointer) { return 0; }

void onQueryEnd(GtkApplication*, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->delegate) run->delegate->requestTermination();
}

// Without a GPU render node, WebKit's accelerated compositing stops
// painting after the first frame once a page draws paths or shadows: the
// window looks frozen while the page still works. Such machines get the
// software path for every web view of the process.
void useSoftwareCompositingWithoutGpu() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return;
  }
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

}  // namespace

int runDesktop(DesktopConfig config, bool singleInstance) {
  useSoftwareCompositingWithoutGpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    fail(kNoDisplay);
    return 1;
  }
  // A verify-only run must check this bundle, never hand itself over to a
  // running instance and report that instance's success.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!singleInstance || config.start.verifyOnly) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* app = gtk_application_new(AppIdentity::kBundleIdentifier, flags);
  g_object_set(app, "register-session", TRUE, nullptr);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    g_clear_error(&error);
  }
  std::string argv0 = config.argv.empty() ? std::string("Marrowby") : config.argv.front();
  char* arguments[] = {argv0.data(), nullptr};
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Another instance runs: it shows its window unless we were started at
    // login. This process never opens the store.
    if (!config.start.atLogin) g_application_activate(G_APPLICATION(app));
    // Only the end of a run leaves the bus: it sends the queued request and
    // drops our registration, and an application freed while still
    // registered is what GLib warns about. The run stops at its local
    // options, before it would pass a command line over as well.
    g_signal_connect(app, "handle-local-options", G_CALLBACK(endAfterHandOver), nullptr);
    g_application_run(G_APPLICATION(app), 1, arguments);
    g_object_unref(app);
    return 0;
  }

  auto run = std::make_unique<Run>();
  InstanceLock lock(config.stateDirectory);
  run->allowLegacyMigration = lock.held();
  run->config = std::move(config);
  g_signal_connect(app, "command-line", G_CALLBACK(onCommandLine), run.get());
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), run.get());
  g_signal_connect(app, "query-end", G_CALLBACK(onQueryEnd), run.get());
  guint signalSources[] = {g_unix_signal_add(SIGTERM, onSignal, run.get()),
                           g_unix_signal_add(SIGINT, onSignal, run.get()),
                           g_unix_signal_add(SIGHUP, onSignal, run.get())};

  int status = g_application_run(G_APPLICATION(app), 1, arguments);
  if (run->status != 0) status = run->status;
  if (run->delegate && run->delegate->exitStatus() != 0) status = run->delegate->exitStatus();

  for (guint source : signalSources) g_source_remove(source);
  run->delegate.reset();
  g_object_unref(app);
  return status;
}

}  // namespace mb
